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

std::string Where::text() const {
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
  r.Mismatch(j, where.text(),
             std::is_same_v<U, uint32_t> ? "uint32" : "uint64");
}

}  // namespace

void GetScalar(const json& j, std::string* out, JsonReader& r,
               const Where& where) {
  if (!j.is_string()) return r.Mismatch(j, where.text(), "string");
  *out = j.get_ref<const std::string&>();
}

void GetScalar(const json& j, bool* out, JsonReader& r, const Where& where) {
  if (!j.is_boolean()) return r.Mismatch(j, where.text(), "bool");
  *out = j.get<bool>();
}

void GetScalar(const json& j, double* out, JsonReader& r, const Where& where) {
  if (!j.is_number()) return r.Mismatch(j, where.text(), "float64");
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
    r.Mismatch(j, where.text(), "int64");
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

bool IsEndOfInput(const Error& e) { return e && e.message() == kEndOfInput; }

namespace {

// As deep as Go's decoder lets a document nest.
constexpr size_t kMaxJsonDepth = 10000;

// Builds the value as the library's own parser does, but gives up once it
// nests deeper than kMaxJsonDepth: a decoded value is copied and compared
// recursively, so a hostile peer must not be able to hand over one deep
// enough to exhaust the stack.
class BoundedDom {
 public:
  explicit BoundedDom(json& root) : dom_(root, true) {}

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

  bool too_deep() const { return too_deep_; }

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

namespace {

// The event loop of json_stream.h: a stack of open objects and arrays,
// each value handed to the destination its frame names. Every event
// returns false to give up.
class StreamHandler {
 public:
  explicit StreamHandler(json_stream::Sink root) : root_(root) {
    stack_.reserve(8);
  }

  bool Put(const json_stream::Scalar& v) {
    const Sink s = Next();
    return s.ops == nullptr || s.ops->scalar(s.at, v);
  }
  bool StartObject() { return Open(&json_stream::SinkOps::object); }
  bool StartArray() { return Open(&json_stream::SinkOps::array); }
  void End() {
    --depth_;
    stack_.pop_back();
  }
  bool Key(std::string_view k) {
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::kMap) {
      f.pending = f.entry(f.at, k);
    } else if (f.kind == Frame::Kind::kRecord) {
      return RecordKey(f, k);
    }
    return true;
  }

 private:
  using Frame = json_stream::Frame;
  using Sink = json_stream::Sink;

  // The destination of the value that starts now; none for one skipped.
  Sink Next() {
    if (stack_.empty()) return std::exchange(root_, Sink{});
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Kind::kList:
        return f.item(f.at);
      case Frame::Kind::kRecord:
      case Frame::Kind::kMap:
        return std::exchange(f.pending, Sink{});
      case Frame::Kind::kSkip:
        break;
    }
    return Sink{};
  }

  bool Open(bool (*const json_stream::SinkOps::*open)(void*, Frame&)) {
    if (++depth_ > kMaxJsonDepth) return false;
    const Sink s = Next();
    Frame f;
    if (s.ops != nullptr && !(s.ops->*open)(s.at, f)) return false;
    stack_.push_back(f);
    return true;
  }

  // A key of a record: its field gets the value. A key given twice, or one
  // that matches a field only with its case folded, is left to the
  // document tree, which knows which of the two wins.
  bool RecordKey(Frame& f, std::string_view k) {
    const json_stream::RecordOps& r = *f.record;
    size_t index = r.count;
    if (f.next < r.count && r.keys[f.next] == k) {
      index = f.next;
    } else {
      for (size_t i = 0; i < r.count; ++i) {
        if (r.keys[i] == k) {
          index = i;
          break;
        }
      }
    }
    if (index == r.count) {
      for (size_t i = 0; i < r.count; ++i) {
        if (FoldEqual(k, r.keys[i])) return false;
      }
      return true;  // unknown: skipped
    }
    const uint64_t bit = uint64_t{1} << index;
    if (f.seen & bit) return false;
    f.seen |= bit;
    f.next = index + 1;
    f.pending = r.field(f.at, index);
    return true;
  }

  Sink root_;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
};

// Length of the valid UTF-8 sequence at `p` (a byte of 0x80 or more), 0
// when it is not one: no overlong forms, no surrogates, nothing above
// U+10FFFF, as the decoder that puts U+FFFD for such bytes sees it.
size_t Utf8Length(const char* p, const char* end) {
  const auto at = [&](size_t i) {
    return static_cast<unsigned char>(p[i]);
  };
  const auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The pull parser of json_stream.h over the bytes of one JSON value,
// without recursion (the nesting is a stack of open containers). It takes
// what the library's parser takes and reads it the same way, or gives up.
class PlainParser {
 public:
  PlainParser(std::string_view text, StreamHandler& h)
      : p_(text.data()), end_(text.data() + text.size()), h_(h) {}

  bool Parse() {
    bool need_value = true;
    for (;;) {
      if (need_value) {
        SkipSpace();
        if (p_ == end_) return false;
        if (*p_ == '{') {
          ++p_;
          if (!h_.StartObject()) return false;
          open_.push_back('}');
          SkipSpace();
          if (p_ == end_ || *p_ != '}') {
            if (!Key()) return false;
            continue;
          }
          ++p_;
          h_.End();
          open_.pop_back();
        } else if (*p_ == '[') {
          ++p_;
          if (!h_.StartArray()) return false;
          open_.push_back(']');
          SkipSpace();
          if (p_ == end_ || *p_ != ']') continue;
          ++p_;
          h_.End();
          open_.pop_back();
        } else if (!ReadScalar()) {
          return false;
        }
        need_value = false;
      }
      // A value is complete; the library reads no further than the end
      // of the first one.
      if (open_.empty()) return true;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ',') {
        if (open_.back() == '}') {
          SkipSpace();
          if (!Key()) return false;
        }
        need_value = true;
      } else if (c == open_.back()) {
        h_.End();
        open_.pop_back();
      } else {
        return false;
      }
    }
  }

 private:
  using Scalar = json_stream::Scalar;

  void SkipSpace() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  // A member's name and its colon.
  bool Key() {
    std::string_view k;
    if (p_ == end_ || *p_ != '"' || !String(&k)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return h_.Key(k);
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool ReadScalar() {
    Scalar v;
    switch (*p_) {
      case '"':
        v.kind = Scalar::Kind::kString;
        if (!String(&v.s)) return false;
        break;
      case 't':
        if (!Literal("true")) return false;
        v.kind = Scalar::Kind::kBool;
        v.b = true;
        break;
      case 'f':
        if (!Literal("false")) return false;
        v.kind = Scalar::Kind::kBool;
        break;
      case 'n':
        if (!Literal("null")) return false;
        break;
      default:
        if (!Number(&v)) return false;
    }
    return h_.Put(v);
  }

  bool Digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // As the library reads them: an integer is unsigned unless it has a
  // minus sign; one beyond 64 bits, like any fraction or exponent, is a
  // float (given up on when it overflows).
  bool Number(Scalar* v) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ < '1' || *p_ > '9' || !Digits()) {
      return false;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
      is_float = true;
    }
    if (!is_float) {
      std::from_chars_result r{};
      if (negative) {
        v->kind = Scalar::Kind::kInt;
        r = std::from_chars(start, p_, v->i);
      } else {
        v->kind = Scalar::Kind::kUint;
        r = std::from_chars(start, p_, v->u);
      }
      if (r.ec == std::errc() && r.ptr == p_) return true;
      if (r.ec != std::errc::result_out_of_range) return false;
    }
    v->kind = Scalar::Kind::kFloat;
    const auto r = std::from_chars(start, p_, v->d);
    return r.ec == std::errc() && r.ptr == p_ && std::isfinite(v->d);
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits of a \u escape at p_ (past the "u"), or -1.
  int32_t Unit() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // A string at p_ (on its opening quote). Without escapes or non-ASCII
  // bytes it is a view of the text; else it is decoded into buf_.
  bool String(std::string_view* out) {
    const char* start = ++p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    buf_.assign(start, p_);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *out = buf_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = Utf8Length(p_, end_);
        if (n == 0) return false;
        buf_.append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\') {
        const char* run = p_;
        while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 &&
               static_cast<unsigned char>(*p_) < 0x80 && *p_ != '"' &&
               *p_ != '\\') {
          ++p_;
        }
        buf_.append(run, p_);
        continue;
      }
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': buf_ += '"'; break;
        case '\\': buf_ += '\\'; break;
        case '/': buf_ += '/'; break;
        case 'b': buf_ += '\b'; break;
        case 'f': buf_ += '\f'; break;
        case 'n': buf_ += '\n'; break;
        case 'r': buf_ += '\r'; break;
        case 't': buf_ += '\t'; break;
        case 'u': {
          int32_t cp = Unit();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Only a whole pair; half of one is read as U+FFFD, by the
            // long way.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int32_t low = Unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(buf_, static_cast<uint32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
  StreamHandler& h_;
  std::string open_;  // the closing character of each open container
  std::string buf_;   // a string with escapes, decoded
};

}  // namespace

namespace json_stream {

bool Read(std::string_view text, Sink root) {
  StreamHandler handler(root);
  return PlainParser(text, handler).Parse();
}

namespace detail {

bool ReadQuotedNumber(void* at, const Scalar& v) {
  if (v.kind == Scalar::Kind::kNull) return true;
  if (v.kind != Scalar::Kind::kString || v.s.empty()) return false;
  const std::string_view s = v.s;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *static_cast<uint64_t*>(at) = n;
  return true;
}

bool ReadTreeScalar(void* at, const Scalar& v) {
  json& j = *static_cast<json*>(at);
  switch (v.kind) {
    case Scalar::Kind::kNull:
      j = nullptr;
      break;
    case Scalar::Kind::kBool:
      j = v.b;
      break;
    case Scalar::Kind::kInt:
      j = static_cast<json::number_integer_t>(v.i);
      break;
    case Scalar::Kind::kUint:
      j = static_cast<json::number_unsigned_t>(v.u);
      break;
    case Scalar::Kind::kFloat:
      j = static_cast<json::number_float_t>(v.d);
      break;
    case Scalar::Kind::kString:
      j = std::string(v.s);
      break;
  }
  return true;
}

namespace {

Sink TreeItem(void* at) {
  return SinkFor(&static_cast<json*>(at)->emplace_back());
}

Sink TreeEntry(void* at, std::string_view key) {
  return SinkFor(&(*static_cast<json*>(at))[std::string(key)]);
}

}  // namespace

bool OpenTreeObject(void* at, Frame& f) {
  *static_cast<json*>(at) = json::object();
  f.kind = Frame::Kind::kMap;
  f.at = at;
  f.entry = TreeEntry;
  return true;
}

bool OpenTreeArray(void* at, Frame& f) {
  *static_cast<json*>(at) = json::array();
  f.kind = Frame::Kind::kList;
  f.at = at;
  f.item = TreeItem;
  return true;
}

}  // namespace detail
}  // namespace json_stream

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
    if (dom.too_deep()) return Unexpected(Error("exceeded max depth"));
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
