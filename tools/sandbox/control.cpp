// The control routes under /_sandbox: the request log, faults, state and
// reset for tests and scripts that drive the sandbox over HTTP.
#include <charconv>
#include <string>

#include "sandbox/server.h"

namespace ox::sandbox {
namespace {

// The whole string must be a number in range: "12" gives 12, while "", "12x", "-1" and values
// beyond 64 bits give `fallback`.
uint64_t ParseU64(const std::string& s, uint64_t fallback) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

}  // namespace

// Dispatches on exact pairs of path and method. A known path with another method, such as PUT on
// /requests, falls through to the router like an unknown one. Branches that set no reply leave it
// as the caller passed it in.
void Sandbox::Impl::ServeControl(Call& call, Reply& reply) {
  // Pages lie outside the control root and go straight to the router.
  const std::string sub = call.path.starts_with(kControlRoot)
                              ? call.path.substr(kControlRoot.size())
                              : "";
  const std::string& m = call.method;
  if (sub == "/requests" && m == "GET") {
    const RequestFilter filter{.method = call.Param("method"),
                               .path_prefix = call.Param("path"),
                               .since = ParseU64(call.Param("since"), 0)};
    // A missing or malformed `count` or `wait_ms` becomes 0, as `since` does above, and is not
    // reported as an error.
    const auto list = log_.Wait(
        filter, ParseU64(call.Param("count"), 0),
        std::chrono::milliseconds(ParseU64(call.Param("wait_ms"), 0)));
    Json arr = Json::array();
    for (const auto& r : list) arr.push_back(RequestToJson(r));
    reply.SetJson(200, Json{{"requests", std::move(arr)}});
  } else if (sub == "/requests" && m == "DELETE") {
    log_.Clear();
  } else if (sub == "/state" && m == "GET") {
    reply.SetJson(200, State());
  } else if (sub == "/reset" && m == "POST") {
    Reset();
  } else if (sub == "/fault" && m == "POST") {
    auto fault = FaultFromJson(ParseJson(call.body));
    // A body that does not describe a fault and a fault that Add rejects both end up as an error
    // in `id`, so one check below answers 400 for either.
    Result<uint64_t> id =
        fault ? faults_.Add(std::move(*fault)) : Unexpected(fault.error());
    if (!id) {
      reply.SetError(400, id.error().Message());
      return;
    }
    reply.SetJson(200, Json{{"id", *id}});
  } else if (sub == "/faults" && m == "GET") {
    Json arr = Json::array();
    for (const auto& [id, fault] : faults_.List()) {
      Json j = FaultToJson(fault);
      // The id is the list's key and not part of the fault, so it is added to the JSON here.
      j["id"] = id;
      arr.push_back(std::move(j));
    }
    reply.SetJson(200, Json{{"faults", std::move(arr)}});
  } else if (sub == "/faults" && m == "DELETE") {
    // Shares Release with POST /release below; the flag is the only difference, and here it drops
    // the configured faults as well.
    faults_.Release(/*clear_faults=*/true);
  } else if (sub == "/release" && m == "POST") {
    faults_.Release(/*clear_faults=*/false);
  } else {
    // Requests outside the control root arrive here too, because their empty `sub` matches none of
    // the routes above.
    Route(call, reply, /*control=*/true);
  }
}

}  // namespace ox::sandbox
