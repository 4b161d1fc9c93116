#include "cloud/jsonproto.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/gotext.h"

namespace ox::cloud {
namespace {

void AppendUnit(std::string& out, uint32_t u) {
  out += fmt::format("\\u{:04x}", u);
}

// A JSON string as json.dumps(ensure_ascii=True) writes it. Invalid UTF-8
// is written as U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = gotext::DecodeRune(s.substr(i));
    i += size;
    uint32_t r = rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      AppendUnit(out, 0xD800 + (r >> 10));
      AppendUnit(out, 0xDC00 + (r & 0x3FF));
    } else {
      AppendUnit(out, r);
    }
  }
  out += '"';
}

void Append(std::string& out, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        AppendString(out, k);
        out += ": ";
        Append(out, item);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        Append(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    default:  // numbers, booleans, null: the same text in both writers
      out += v.dump();
  }
}

}  // namespace

std::string DumpRequestJson(const nlohmann::ordered_json& body) {
  std::string out;
  Append(out, body);
  return out;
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
