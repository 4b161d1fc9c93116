#include "cloud/jsonproto.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/json_writer.h"

namespace ox::cloud {

std::string DumpRequestJson(const nlohmann::ordered_json& body) {
  JsonWriter w(JsonStyle{.escape = JsonEscape::kAscii,
                         .item_separator = ", ",
                         .key_separator = ": ",
                         .library_floats = true});
  w.Value(body);
  return w.Take();
}

std::chrono::system_clock::time_point EpochSeconds(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(std::llround(seconds * 1e6))));
}

ServiceError ParseJsonError(const net::Response& resp) {
  ServiceError e;
  nlohmann::json body =
      nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    auto text = [&](const char* key) -> std::string {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>()
                                                 : std::string();
    };
    e.code = text("__type");
    e.message = text("message");
    if (e.message.empty()) e.message = text("Message");
  }
  if (e.code.empty()) {
    std::string_view h = net::HeaderValue(resp.headers, "X-Amzn-ErrorType");
    e.code = std::string(h.substr(0, h.find(':')));
  }
  if (size_t hash = e.code.rfind('#'); hash != std::string::npos) {
    e.code.erase(0, hash + 1);
  }
  return e;
}

JsonClient::JsonClient(ServiceConfig cfg, std::string target_prefix)
    : target_prefix_(std::move(target_prefix)), sender_(std::move(cfg)) {}

Result<nlohmann::json> JsonClient::Call(std::string_view op,
                                        const nlohmann::ordered_json& body) {
  net::Headers headers{
      {"X-Amz-Target", fmt::format("{}.{}", target_prefix_, op)},
      {"Content-Type", std::string(kJsonContentType)}};
  Result<net::Response> resp =
      sender_.Send(headers, DumpRequestJson(body), ParseJsonError);
  if (!resp) return Unexpected(resp.error());
  if (resp->body.empty()) return nlohmann::json::object();
  nlohmann::json out =
      nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded() || !out.is_object()) {
    return Unexpected(Errorf("{}: unexpected answer: not a JSON object", op));
  }
  return out;
}

}  // namespace ox::cloud
