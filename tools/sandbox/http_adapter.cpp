#include "sandbox/http_adapter.h"

#include <string>
#include <string_view>

#include "core/strings.h"
#include "sandbox/text.h"

namespace ox::sandbox {
namespace {

// cpp-httplib 0.11 reads request bodies only for POST, PUT, PATCH and
// DELETE, reads a body without Content-Length until the connection ends,
// and inflates gzip bodies itself. The agent sends gzip bodies with GET
// too, and we want the bytes as they came. So a pre-routing hook, which
// httplib runs before it reads the body, parks what would mislead it under
// these names, and ToCall puts the request back as it was sent.
constexpr char kParkedMethod[] = "X-Sandbox-Parked-Method";
constexpr char kParkedEncoding[] = "X-Sandbox-Parked-Content-Encoding";
constexpr char kAddedLength[] = "X-Sandbox-Added-Content-Length";

// Names under which httplib adds the connection's addresses to every
// request's headers; no client sent them.
bool IsPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The query of the request target. httplib's own params also take in the
// fields of a form-encoded body, which is not what was asked for here.
std::multimap<std::string, std::string> ParseQuery(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  return ParseFormFields(target.substr(q + 1));
}

}  // namespace

httplib::Server::HandlerResponse FixUpRequest(const httplib::Request& req) {
  // httplib passes its own, non-const request object here; changing it
  // before the body is read is what keeps the body intact.
  auto& r = const_cast<httplib::Request&>(req);
  for (const char* name : {kParkedMethod, kParkedEncoding, kAddedLength}) {
    r.headers.erase(name);
  }
  if (auto it = r.headers.find("Content-Encoding"); it != r.headers.end()) {
    std::string encoding = it->second;
    r.headers.erase("Content-Encoding");
    r.headers.emplace(kParkedEncoding, std::move(encoding));
  }
  const bool has_length = r.has_header("Content-Length");
  const bool chunked = r.has_header("Transfer-Encoding");
  if (r.method == "GET" &&
      (chunked ||
       (has_length && r.get_header_value("Content-Length") != "0"))) {
    r.headers.emplace(kParkedMethod, r.method);
    r.method = "POST";
  } else if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH" ||
              r.method == "DELETE") &&
             !has_length && !chunked) {
    // A request without either header has no body (RFC 9112 6.3).
    r.headers.emplace("Content-Length", "0");
    r.headers.emplace(kAddedLength, "1");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

Call ToCall(const httplib::Request& req) {
  Call call;
  call.method = req.get_header_value(kParkedMethod);
  if (call.method.empty()) call.method = req.method;
  call.path = req.path;
  call.target = req.target;
  call.query = ParseQuery(req.target);
  const bool added_length = req.has_header(kAddedLength);
  for (const auto& [k, v] : req.headers) {
    if (IsPseudoHeader(k) || k == kParkedMethod || k == kAddedLength) continue;
    if (added_length && EqualsIgnoreCase(k, "Content-Length")) continue;
    if (k == kParkedEncoding) {
      call.headers.emplace_back("Content-Encoding", v);
    } else {
      call.headers.emplace_back(k, v);
    }
  }
  return call;
}

}  // namespace ox::sandbox
