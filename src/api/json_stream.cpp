#include "api/json_stream.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_scan.h"


namespace ox::api::json_stream {

using Json = nlohmann::json;

namespace {

// Where the run of plain string bytes from `p` ends (at a quote, a
// backslash, a control byte or a non-ASCII byte, or `end`): sixteen bytes a
// step where the vector unit is there (every x86-64), then eight. On a
// little-endian machine the lowest flagged byte of a word is the stop
// itself, since each test is exact up to its first true byte.
const char* PlainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  if (ScanBlocks(p, end, [&](__m128i v) {
        // Compared as signed bytes, the non-ASCII ones are below ' ' too.
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                         _mm_cmpeq_epi8(v, backslash)),
                            _mm_cmplt_epi8(v, space));
      })) {
    return p;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto less_than = [](uint64_t v, uint64_t n) {
      return (v - kOnes * n) & ~v & kHighs;
    };
    while (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      const uint64_t stops = less_than(v ^ (kOnes * '"'), 1) |
                             less_than(v ^ (kOnes * '\\'), 1) |
                             less_than(v, 0x20) | (v & kHighs);
      if (stops != 0) return p + std::countr_zero(stops) / 8;
      p += 8;
    }
  }
  return p;
}

// The event loop of json_stream.h: a stack of open objects and arrays,
// each value handed to the destination its frame names. Every event
// returns false to give up.
class StreamHandler {
 public:
  explicit StreamHandler(Sink root) : root_(root) {
    stack_.reserve(8);
  }

  bool Put(const Scalar& v) {
    const Sink s = Next();
    return s.ops == nullptr || s.ops->scalar(s.at, v);
  }
  bool StartObject() { return Open(&SinkOps::object); }
  bool StartArray() { return Open(&SinkOps::array); }
  void End() {
    --depth_;
    stack_.pop_back();
  }
  // The key the innermost record expects next (empty when that is not a
  // record or all its fields are behind it): the parser compares it with
  // the bytes before it looks for the end of the name.
  std::string_view ExpectedKey() const {
    const Frame& f = stack_.back();
    if (f.kind != Frame::Kind::kRecord || f.next == f.record->count) return {};
    return f.record->keys[f.next];
  }
  // The key ExpectedKey named was given.
  bool ExpectedKeyGiven() {
    Frame& f = stack_.back();
    return TakeField(f, f.next);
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

  bool Open(bool (*const SinkOps::*open)(void*, Frame&)) {
    if (++depth_ > kMaxDepth) return false;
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
    const RecordOps& r = *f.record;
    // Members mostly come in the table's order, so the search, kept apart,
    // is seldom needed.
    const size_t index = f.next < r.count && r.keys[f.next] == k
                             ? f.next
                             : FindKey(r, f.next, k);
    if (index == r.count) return UnknownKey(r, k);
    return TakeField(f, index);
  }

  // The field at `index` gets the next value, unless it was given before.
  static bool TakeField(Frame& f, size_t index) {
    const uint64_t bit = uint64_t{1} << index;
    if (f.seen & bit) return false;
    f.seen |= bit;
    f.next = index + 1;
    f.pending = f.record->field(f.at, index);
    return true;
  }

  // The index of the field whose key is `k`; r.count for none. A key out
  // of order is mostly one a writer left out before it (an empty map), so
  // the search starts where the expected key is and wraps around; the keys
  // of a table differ, so where it starts does not change what it finds.
  [[gnu::noinline]] static size_t FindKey(const RecordOps& r, size_t from,
                                          std::string_view k) {
    for (size_t n = 0, i = from; n < r.count; ++n, ++i) {
      if (i >= r.count) i = 0;
      if (r.keys[i] == k) return i;
    }
    return r.count;
  }

  // A key that is no field's is skipped, unless it matches one with its
  // case folded (false: left to the document tree).
  [[gnu::noinline]] static bool UnknownKey(const RecordOps& r,
                                           std::string_view k) {
    for (size_t i = 0; i < r.count; ++i) {
      if (FoldEqual(k, r.keys[i])) return false;
    }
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

  void SkipSpace() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  // A member's name and its colon. A record's members mostly come in its
  // table's order, so the name expected next is first compared with the
  // bytes as they stand: a table's names are plain ASCII, so when the bytes
  // and a closing quote match, the name is exactly that one.
  bool Key() {
    if (p_ == end_ || *p_ != '"') return false;
    const std::string_view want = h_.ExpectedKey();
    if (!want.empty() && static_cast<size_t>(end_ - p_) > want.size() + 1 &&
        std::memcmp(p_ + 1, want.data(), want.size()) == 0 &&
        p_[want.size() + 1] == '"') {
      p_ += want.size() + 2;
      return Colon() && h_.ExpectedKeyGiven();
    }
    std::string_view k;
    if (!String(&k)) return false;
    return Colon() && h_.Key(k);
  }

  bool Colon() {
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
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
    // Nineteen digits always fit in 64 bits: nearly every number (ids,
    // times) is summed here without a second library scan.
    if (!is_float && !negative && p_ - start <= 19) {
      uint64_t n = 0;
      for (const char* d = start; d < p_; ++d) {
        n = n * 10 + static_cast<uint64_t>(*d - '0');
      }
      v->kind = Scalar::Kind::kUint;
      v->u = n;
      return true;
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
    p_ = PlainRunEnd(p_, end_);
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
    return DecodeString(start, out);
  }

  // The rest of a string from p_ on, where it stops being plain (an
  // escape or a non-ASCII byte), decoded into buf_ after the plain bytes
  // from `start`. Kept apart from String so that the plain case, nearly
  // every key and value, stays small.
  [[gnu::noinline]] bool DecodeString(const char* start,
                                      std::string_view* out) {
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
  Json& j = *static_cast<Json*>(at);
  switch (v.kind) {
    case Scalar::Kind::kNull:
      j = nullptr;
      break;
    case Scalar::Kind::kBool:
      j = v.b;
      break;
    case Scalar::Kind::kInt:
      j = static_cast<Json::number_integer_t>(v.i);
      break;
    case Scalar::Kind::kUint:
      j = static_cast<Json::number_unsigned_t>(v.u);
      break;
    case Scalar::Kind::kFloat:
      j = static_cast<Json::number_float_t>(v.d);
      break;
    case Scalar::Kind::kString:
      j = std::string(v.s);
      break;
  }
  return true;
}

namespace {

Sink TreeItem(void* at) {
  return SinkFor(&static_cast<Json*>(at)->emplace_back());
}

Sink TreeEntry(void* at, std::string_view key) {
  return SinkFor(&(*static_cast<Json*>(at))[std::string(key)]);
}

}  // namespace

bool OpenTreeObject(void* at, Frame& f) {
  *static_cast<Json*>(at) = Json::object();
  f.kind = Frame::Kind::kMap;
  f.at = at;
  f.entry = TreeEntry;
  return true;
}

bool OpenTreeArray(void* at, Frame& f) {
  *static_cast<Json*>(at) = Json::array();
  f.kind = Frame::Kind::kList;
  f.at = at;
  f.item = TreeItem;
  return true;
}

}  // namespace detail
}  // namespace ox::api::json_stream
