#include "cloud/query.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "cloud/sigv4_canonical.h"
#include "core/gotext.h"

namespace ox::cloud {
namespace {

// XML's white space: blank, tab, carriage return and line feed.
std::string_view TrimXmlSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' ||
                        s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The clock counts nanoseconds in 64 bits, which reach from 1677 to 2262;
// a time stamp outside is refused rather than overflowing.
constexpr int64_t kMaxEpochSeconds = 9'200'000'000;

Result<Time> ParseEpoch(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() ||
      !std::isfinite(v) || std::fabs(v) > kMaxEpochSeconds) {
    return Unexpected(Errorf("bad time stamp {}", gotext::Quote(text)));
  }
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::microseconds(std::llround(v * 1e6))));
}

}  // namespace

namespace {

void AppendFormPair(std::string& out, std::string_view k, std::string_view v) {
  if (!out.empty()) out += '&';
  AppendUriEncoded(out, k);
  out += '=';
  AppendUriEncoded(out, v);
}

}  // namespace

std::string EncodeForm(const FormParams& params) {
  std::string out;
  for (const auto& [k, v] : params) AppendFormPair(out, k, v);
  return out;
}

Result<Time> ParseTimestamp(std::string_view text) {
  text = TrimXmlSpace(text);
  auto bad = [&] {
    return Unexpected(Errorf("bad time stamp {}", gotext::Quote(text)));
  };
  if (!text.empty() && text.find('-', 1) == std::string_view::npos &&
      text.find(':') == std::string_view::npos) {
    return ParseEpoch(text);
  }
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, mo) || text[7] != '-' || !Digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !Digits(text, 11, 2, h) || text[13] != ':' || !Digits(text, 14, 2, mi) ||
      text[16] != ':' || !Digits(text, 17, 2, s)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::chrono::minutes offset{0};
  if (pos < text.size()) {
    char z = text[pos];
    if ((z == 'Z' || z == 'z') && pos + 1 == text.size()) {
      ++pos;
    } else if (z == '+' || z == '-') {
      int oh, om = 0;
      if (!Digits(text, pos + 1, 2, oh)) return bad();
      size_t next = pos + 3;
      if (next < text.size() && text[next] == ':') ++next;
      if (next < text.size()) {
        if (!Digits(text, next, 2, om)) return bad();
        next += 2;
      }
      if (next != text.size() || oh > 23 || om > 59) return bad();
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      if (z == '-') offset = -offset;
      pos = next;
    } else {
      return bad();
    }
  }
  if (pos != text.size()) return bad();
  const auto secs = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                    std::chrono::minutes(mi) + std::chrono::seconds(s) - offset;
  const int64_t count = secs.time_since_epoch().count();
  if (count > kMaxEpochSeconds || count < -kMaxEpochSeconds) return bad();
  return std::chrono::time_point_cast<Time::duration>(secs) + frac;
}

void XmlReader::Fail(const char* name, std::string_view text,
                     std::string_view kind) {
  if (err) return;
  err = Errorf("bad {} value {} in <{}>", kind, gotext::Quote(text), name);
}

std::optional<std::string> XmlReader::String(pugi::xml_node parent,
                                             const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.text().get());
}

std::optional<int64_t> XmlReader::Int(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return IntOf(n, name);
}

std::optional<bool> XmlReader::Bool(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return BoolOf(n, name);
}

std::optional<Time> XmlReader::Timestamp(pugi::xml_node parent,
                                         const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return TimestampOf(n, name);
}

std::optional<int64_t> XmlReader::IntOf(pugi::xml_node e, const char* name) {
  return IntText(e.text().get(), name);
}

std::optional<bool> XmlReader::BoolOf(pugi::xml_node e, const char* name) {
  return BoolText(e.text().get(), name);
}

std::optional<Time> XmlReader::TimestampOf(pugi::xml_node e,
                                           const char* name) {
  return TimestampText(e.text().get(), name);
}

std::optional<int64_t> XmlReader::IntText(std::string_view s,
                                          const char* name) {
  std::string_view t = TrimXmlSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    Fail(name, s, "integer");
    return std::nullopt;
  }
  return v;
}

std::optional<bool> XmlReader::BoolText(std::string_view s, const char* name) {
  std::string_view t = TrimXmlSpace(s);
  if (t == "true") return true;
  if (t == "false") return false;
  Fail(name, s, "boolean");
  return std::nullopt;
}

std::optional<Time> XmlReader::TimestampText(std::string_view s,
                                             const char* name) {
  Result<Time> t = ParseTimestamp(s);
  if (!t) {
    Fail(name, s, "time stamp");
    return std::nullopt;
  }
  return *t;
}

std::optional<std::vector<std::string>> XmlReader::StringList(
    pugi::xml_node parent, const char* name, const char* item) {
  return List<std::string>(parent, name, item, [](pugi::xml_node n) {
    return std::string(n.text().get());
  });
}

ServiceError ParseQueryError(const net::Response& resp) {
  ServiceError e;
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) return e;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node error = root.child("Error");
  if (!error) error = root.child("Errors").child("Error");
  if (!error && std::string_view(root.name()) == "Error") error = root;
  if (!error) return e;
  e.code = error.child("Code").text().get();
  e.message = error.child("Message").text().get();
  return e;
}

QueryClient::QueryClient(ServiceConfig cfg, std::string api_version)
    : api_version_(std::move(api_version)), sender_(std::move(cfg)) {}

Result<net::Response> QueryClient::Post(std::string_view action,
                                        const FormParams& params) {
  // As EncodeForm would write Action, Version and the parameters, without
  // copying them into one list first.
  std::string form;
  AppendFormPair(form, "Action", action);
  AppendFormPair(form, "Version", api_version_);
  for (const auto& [k, v] : params) AppendFormPair(form, k, v);
  net::Headers headers{{"Content-Type", std::string(kFormContentType)}};
  return sender_.Send(headers, std::move(form), ParseQueryError);
}

Result<QueryResponse> QueryClient::Call(std::string_view action,
                                        const FormParams& params) {
  Result<net::Response> resp = Post(action, params);
  if (!resp) return Unexpected(resp.error());
  return ReadAnswer(action, *resp);
}

Result<QueryResponse> QueryClient::ReadAnswer(std::string_view action,
                                              const net::Response& resp) {
  QueryResponse out;
  out.body_bytes = resp.body.size();
  out.doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result parsed =
      out.doc->load_buffer(resp.body.data(), resp.body.size());
  if (!parsed) {
    return Unexpected(Errorf("{}: unexpected answer: {} at offset {}", action,
                             parsed.description(), parsed.offset));
  }
  pugi::xml_node root = out.doc->document_element();
  // The first <ActionResult> child.
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    const std::string_view name = c.name();
    if (name.size() == action.size() + 6 && name.starts_with(action) &&
        name.ends_with("Result")) {
      out.result = c;
      break;
    }
  }
  if (!out.result) {
    return Unexpected(Errorf("{}: unexpected answer: no <{}Result> in <{}>",
                             action, action, root.name()));
  }
  if (pugi::xml_node id = root.child("ResponseMetadata").child("RequestId")) {
    out.request_id = id.text().get();
  }
  return out;
}

}  // namespace ox::cloud
