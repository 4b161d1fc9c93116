#include "cloud/xml_stream.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/byte_scan.h"
#include "core/strings.h"


namespace ox::cloud::xml_stream {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Byte classes, looked up rather than compared: every byte of an answer
// goes through one of these.
enum : uint8_t {
  kNameStart = 1,  // A-Z a-z _ :
  kNameChar = 2,   // the same, digits, - and .
  kTextStop = 4,   // < & CR NUL: where a run of plain text ends
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '_' || c == ':';
    if (start) t[c] |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kNameChar;
  }
  t['<'] |= kTextStop;
  t['&'] |= kTextStop;
  t['\r'] |= kTextStop;
  t[0] |= kTextStop;
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

bool Is(char c, uint8_t cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

// Where the run of plain text from `p` ends: eight bytes at a time while
// none of them is < & CR or NUL, then byte by byte. On a little-endian
// machine the lowest flagged byte of a word is the stop itself (a flag is
// exact up to the first true one), so no byte is looked at twice.
const char* EndOfText(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i nul = _mm_setzero_si128();
  if (ScanBlocks(p, end, [&](__m128i v) {
        return _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
            _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)));
      })) {
    return p;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t stops = zero_byte(v) | zero_byte(v ^ (kOnes * '<')) |
                           zero_byte(v ^ (kOnes * '&')) |
                           zero_byte(v ^ (kOnes * '\r'));
    if (stops != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(stops) / 8;
      }
      break;
    }
    p += 8;
  }
  while (p < end && !Is(*p, kTextStop)) ++p;
  return p;
}

bool NameStart(char c) { return Is(c, kNameStart); }
bool NameChar(char c) { return Is(c, kNameChar); }

// Where the name characters from `p` end: by blocks as EndOfText, as
// element names are most of what an answer's tags hold.
const char* EndOfName(const char* p, const char* end) {
#if defined(__SSE2__)
  // A byte is in [lo, lo + n) when, moved down by lo + 128, it is below
  // n - 128 as a signed byte: one add and one compare per range.
  const auto in_range = [](__m128i v, int lo, int n) {
    const __m128i moved =
        _mm_add_epi8(v, _mm_set1_epi8(static_cast<int8_t>(-128 - lo)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<int8_t>(n - 128)));
  };
  if (ScanBlocks(p, end, [&](__m128i v) {
        // A-Z and a-z (folded to lower case), 0-9 and ':', '-' and '.', '_'.
        const __m128i letter =
            in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
        const __m128i digit = in_range(v, '0', 11);
        const __m128i dash_dot = in_range(v, '-', 2);
        const __m128i underscore = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
        return NotFlagged(_mm_or_si128(_mm_or_si128(letter, digit),
                                       _mm_or_si128(dash_dot, underscore)));
      })) {
    return p;
  }
#endif
  // Four bytes a step while all four are name characters.
  const auto cls = [](const char* q) {
    return kClasses[static_cast<unsigned char>(*q)];
  };
  while (end - p >= 4 &&
         (cls(p) & cls(p + 1) & cls(p + 2) & cls(p + 3) & kNameChar) != 0) {
    p += 4;
  }
  while (p < end && NameChar(*p)) ++p;
  return p;
}

// Where the white space from `p` ends: the indentation between elements.
// A carriage return is not taken, as Content takes none.
const char* EndOfSpace(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i newline = _mm_set1_epi8('\n');
  if (ScanBlocks(p, end, [&](__m128i v) {
        return NotFlagged(_mm_or_si128(
            _mm_cmpeq_epi8(v, space),
            _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, newline))));
      })) {
    return p;
  }
#endif
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n')) ++p;
  return p;
}

// Text of white space alone is no text.
bool Blank(std::string_view text) {
  for (char ch : text) {
    if (!IsSpace(ch)) return false;
  }
  return true;
}

// The five named entities; nothing else is taken.
char Entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return 0;
}

}  // namespace

void Cursor::Space() {
  while (p_ < end_ && IsSpace(*p_)) ++p_;
}

bool Cursor::Name(std::string_view* name) {
  const char* start = p_;
  if (p_ == end_ || !NameStart(*p_)) return false;
  p_ = EndOfName(p_ + 1, end_);
  *name = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Cursor::Prologue() {
  Space();
  const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
  if (rest.starts_with("<?xml") && rest.size() > 5 &&
      (IsSpace(rest[5]) || rest[5] == '?')) {
    const size_t close = rest.find("?>");
    if (close == std::string_view::npos) return false;
    const std::string_view decl = rest.substr(0, close);
    // Another encoding would have the text converted on the long way.
    if (const size_t at = decl.find("encoding"); at != std::string_view::npos) {
      std::string_view enc = decl.substr(at + 8);
      while (!enc.empty() && (IsSpace(enc.front()) || enc.front() == '=')) {
        enc.remove_prefix(1);
      }
      if (enc.size() < 7 || (enc[0] != '"' && enc[0] != '\'') ||
          !EqualsIgnoreCase(enc.substr(1, 5), "utf-8") || enc[6] != enc[0]) {
        return false;
      }
    }
    if (decl.find('\0') != std::string_view::npos) return false;
    p_ += close + 2;
    Space();
  }
  return p_ < end_ && *p_ == '<';
}

bool Cursor::Epilogue() {
  Space();
  return p_ == end_;
}

bool Cursor::StartTagRest(bool* empty) {
  for (;;) {
    const char* before = p_;
    Space();
    if (p_ == end_) return false;
    if (*p_ == '>') {
      ++p_;
      *empty = false;
      return true;
    }
    if (*p_ == '/') {
      if (p_ + 1 == end_ || p_[1] != '>') return false;
      p_ += 2;
      *empty = true;
      return true;
    }
    // An attribute, after white space: name="value" or name='value'.
    std::string_view attr;
    if (p_ == before || !Name(&attr)) return false;
    Space();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    Space();
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    const char quote = *p_++;
    while (p_ < end_ && *p_ != quote) {
      if (*p_ == '<' || *p_ == '\0') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    ++p_;
  }
}

Cursor::Next Cursor::Content(std::string* text, std::string_view* name,
                             bool* empty) {
  for (;;) {
    if (p_ == end_) return Next::kFail;
    const char c = *p_;
    if (c == '<') {
      if (p_ + 1 < end_ && p_[1] == '/') return Next::kEnd;
      ++p_;
      if (!Name(name)) return Next::kFail;
      // The usual start tag, without attributes.
      if (p_ < end_ && *p_ == '>') {
        ++p_;
        *empty = false;
        return Next::kStart;
      }
      if (!StartTagRest(empty)) return Next::kFail;
      return Next::kStart;
    }
    if (c == '\r' || c == '\0') return Next::kFail;
    if (c == '&') {
      const char* start = ++p_;
      while (p_ < end_ && *p_ != ';' && p_ - start < 5) ++p_;
      if (p_ == end_ || *p_ != ';') return Next::kFail;
      const char decoded =
          Entity(std::string_view(start, static_cast<size_t>(p_ - start)));
      if (decoded == 0) return Next::kFail;
      ++p_;
      if (text != nullptr) *text += decoded;
      continue;
    }
    const char* run = p_;
    p_ = EndOfText(p_, end_);
    if (text != nullptr) text->append(run, p_);
  }
}

bool Cursor::StartTag(std::string_view name, bool* empty) {
  p_ = EndOfSpace(p_, end_);
  const size_t n = name.size();
  if (static_cast<size_t>(end_ - p_) < n + 2 || p_[0] != '<' ||
      !xml_reading::SameBytes(p_ + 1, name.data(), n)) {
    return false;
  }
  const char* after = p_ + 1 + n;
  if (*after == '>') {
    p_ = after + 1;
    *empty = false;
    return true;
  }
  if (*after == '/' && end_ - after >= 2 && after[1] == '>') {
    p_ = after + 2;
    *empty = true;
    return true;
  }
  return false;
}

bool Cursor::EndTag(std::string_view name) {
  // At "</": the name, then no more name characters.
  p_ += 2;
  if (static_cast<size_t>(end_ - p_) < name.size() ||
      !xml_reading::SameBytes(p_, name.data(), name.size())) {
    return false;
  }
  p_ += name.size();
  if (p_ < end_ && NameChar(*p_)) return false;
  Space();
  if (p_ == end_ || *p_ != '>') return false;
  ++p_;
  return true;
}

bool Cursor::SkipElement(std::string_view name) {
  // The names of the open elements, for their end tags; nesting deeper
  // than this is left to the long way.
  std::array<std::string_view, 32> open;
  size_t depth = 0;
  open[depth++] = name;
  std::string_view child;
  bool empty = false;
  while (depth > 0) {
    switch (Content(nullptr, &child, &empty)) {
      case Next::kFail:
        return false;
      case Next::kEnd:
        if (!EndTag(open[--depth])) return false;
        break;
      case Next::kStart:
        if (empty) break;
        if (depth == open.size()) return false;
        open[depth++] = child;
        break;
    }
  }
  return true;
}

// What Text leaves to the long way: entities, or an end tag spelt with
// white space. Out of line, so that the plain path needs no frame for it.
[[gnu::noinline]] bool Cursor::DecodedText(std::string_view name,
                                           std::string_view* text) {
  decoded_.clear();
  std::string_view child;
  bool child_empty = false;
  if (Content(&decoded_, &child, &child_empty) != Next::kEnd) return false;
  if (!Blank(decoded_)) *text = decoded_;
  return EndTag(name);
}

bool Cursor::Text(std::string_view name, bool empty, std::string_view* text) {
  *text = std::string_view();
  if (empty) return true;
  // The common value: one run of plain text closed right away by
  // "</name>", viewed in place.
  const char* stop = EndOfText(p_, end_);
  const size_t n = name.size();
  if (static_cast<size_t>(end_ - stop) < n + 3 || stop[0] != '<' ||
      stop[1] != '/' || stop[n + 2] != '>' ||
      !xml_reading::SameBytes(stop + 2, name.data(), n)) {
    return DecodedText(name, text);
  }
  const std::string_view plain(p_, static_cast<size_t>(stop - p_));
  if (!Blank(plain)) *text = plain;
  p_ = stop + n + 3;
  return true;
}

}  // namespace ox::cloud::xml_stream
