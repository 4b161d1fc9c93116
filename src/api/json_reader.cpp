#include "api/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "core/gotext.h"
#include "core/strings.h"

namespace ox::api {

using nlohmann::json;

namespace {

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

void JsonReader::Mismatch(const json& v, std::string_view where,
                          std::string_view type) {
  if (err_) return;
  std::string what(KindOf(v));
  if (v.is_number()) what += " " + v.dump();
  err_ =
      Errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
}

void JsonReader::Fail(Error e) {
  if (!err_) err_ = std::move(e);
}

namespace json_reading {

std::string Where::Text() const {
  return record.empty() ? std::string("value")
                        : fmt::format("{}.{}", record, key);
}

namespace {

template <typename U>
void GetUnsigned(const json& j, U* out, JsonReader& r, const Where& where) {
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v <= std::numeric_limits<U>::max()) {
      *out = static_cast<U>(v);
      return;
    }
  } else if (j.is_number_integer() && j.get<int64_t>() == 0) {
    *out = 0;  // "-0"
    return;
  }
  r.Mismatch(j, where.Text(),
             std::is_same_v<U, uint32_t> ? "uint32" : "uint64");
}

}  // namespace

void GetScalar(const json& j, std::string* out, JsonReader& r,
               const Where& where) {
  if (!j.is_string()) return r.Mismatch(j, where.Text(), "string");
  *out = j.get_ref<const std::string&>();
}

void GetScalar(const json& j, bool* out, JsonReader& r, const Where& where) {
  if (!j.is_boolean()) return r.Mismatch(j, where.Text(), "bool");
  *out = j.get<bool>();
}

void GetScalar(const json& j, double* out, JsonReader& r, const Where& where) {
  if (!j.is_number()) return r.Mismatch(j, where.Text(), "float64");
  *out = j.get<double>();
}

void GetScalar(const json& j, uint64_t* out, JsonReader& r,
               const Where& where) {
  GetUnsigned(j, out, r, where);
}

void GetScalar(const json& j, uint32_t* out, JsonReader& r,
               const Where& where) {
  GetUnsigned(j, out, r, where);
}

void GetScalar(const json& j, int64_t* out, JsonReader& r, const Where& where) {
  if (j.is_number_unsigned() &&
      j.get<uint64_t>() <=
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = j.get<int64_t>();
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
  } else {
    r.Mismatch(j, where.Text(), "int64");
  }
}

bool OpenRecord(const json& j, JsonReader& r, std::string_view record) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    r.Mismatch(j, "value", record);
    return false;
  }
  return true;
}

}  // namespace json_reading

// ASCII letters, plus the Kelvin sign (U+212A) and the long s (U+017F),
// whose simple case folding reaches 'k' and 's'.
bool FoldEqual(std::string_view wire, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= wire.size()) return false;
    const char want = AsciiToLower(n);
    if (static_cast<unsigned char>(wire[i]) < 0x80) {
      if (AsciiToLower(wire[i]) != want) return false;
      ++i;
    } else if (want == 'k' && wire.substr(i).starts_with("\xe2\x84\xaa")) {
      i += 3;
    } else if (want == 's' && wire.substr(i).starts_with("\xc5\xbf")) {
      i += 2;
    } else {
      return false;
    }
  }
  return i == wire.size();
}

void ReadQuotedNumber(const json& j, uint64_t* out, JsonReader& r) {
  if (j.is_null()) return;
  if (!j.is_string()) {
    return r.Fail(
        Error("json: invalid use of ,string struct tag, trying to "
              "unmarshal unquoted value into uint64"));
  }
  const std::string& s = j.get_ref<const std::string&>();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return r.Fail(Errorf(
        "json: invalid use of ,string struct tag, trying to unmarshal {} "
        "into uint64",
        gotext::Quote(s)));
  }
  *out = n;
}

void ReadJson(const json& j, StringMap* out, JsonReader& r) {
  json_reading::Get(j, out, r, json_reading::Where{});
}

void ReadJson(const json& j, std::optional<StringMap>* out, JsonReader& r) {
  json_reading::Get(j, out, r, json_reading::Where{});
}

namespace {
constexpr std::string_view kEndOfInput = "EOF";
}  // namespace

bool IsEndOfInput(const Error& e) { return e && e.Message() == kEndOfInput; }

namespace {

constexpr size_t kMaxJsonDepth = json_stream::kMaxDepth;

// Builds the value as the library's own parser does, but gives up once it
// nests deeper than kMaxJsonDepth: a decoded value is copied and compared
// recursively, so a hostile peer must not be able to hand over one deep
// enough to exhaust the stack.
class BoundedDom {
 public:
  explicit BoundedDom(json& root) : dom_(root, true) {}

  // The library's SAX interface looks these up by name.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) {
    return dom_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& k) { return dom_.key(k); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t pos, const std::string& token,
                   const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }
  // NOLINTEND(readability-identifier-naming)

  bool TooDeep() const { return too_deep_; }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\\uXXXX" escape starting at `at`, or -1.
int EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = HexValue(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Go's decoder takes text that is not valid UTF-8 and puts U+FFFD for each
// byte that does not start a valid sequence, and for an escaped surrogate
// that is not half of a pair; the library refuses both. Returns the text
// with those replaced, or nothing when there was nothing to replace (the
// usual case, which copies nothing).
std::optional<std::string> ReplaceInvalidText(std::string_view text) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!changed) out.reserve(text.size() + 16);
    changed = true;
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [rune, size] = gotext::DecodeRune(text.substr(i));
      if (rune == 0xFFFD && size == 1) replace(i, 1, "\xef\xbf\xbd");
      i += size;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\' && in_string) {
      const int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      i += 2;  // the escaped byte cannot end the string
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

ox::Result<json> ParseJson(std::string_view text) {
  const std::optional<std::string> replaced = ReplaceInvalidText(text);
  if (replaced) text = *replaced;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Unexpected(Error(std::string(kEndOfInput)));
  }
  try {
    // Reads one value and leaves whatever follows it unread (not strict).
    // Straight from the bytes: a stream adapter costs a virtual call per
    // character, and host listings are the agent's largest answers.
    json j;
    BoundedDom dom(j);
    json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json,
                    /*strict=*/false);
    if (dom.TooDeep()) return Unexpected(Error("exceeded max depth"));
    return j;
  } catch (const json::parse_error& e) {
    std::string_view why = e.what();
    // An error past the last byte means the text stopped inside a value.
    if (e.byte > text.size()) {
      return Unexpected(Error("unexpected EOF"));
    }
    if (auto p = why.find("] "); p != std::string_view::npos) {
      why.remove_prefix(p + 2);
    }
    // The library quotes the text it read last; from a peer that may be
    // anything, a credential included, so it stays out of the error.
    if (auto p = why.find("; last read: "); p != std::string_view::npos) {
      why = why.substr(0, p);
    }
    return Unexpected(Errorf("invalid JSON: {}", why));
  } catch (const json::exception& e) {
    return Unexpected(Errorf("invalid JSON: {}", e.what()));
  }
}

}  // namespace ox::api
