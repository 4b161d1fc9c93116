/*
 * Builds JSON text by appending to one string, with no tree in between. Each element first passes
 * through Separate(), which uses one flag per open container and the after-key flag to decide
 * whether a separator and a line break are due, and only then appends its own text. Strings go
 * through one escaper that copies plain runs whole and hands other bytes to an ASCII or a rune
 * helper. Calls must nest: a Close pops the flag its Open pushed, and a key must be followed by
 * its value.
 */
#include "core/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>

#include "core/gotext.h"
#include "core/strings.h"

namespace ox {
namespace {

void AppendUnit(std::string& out, uint32_t unit) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit);
}

// An ASCII byte; false when `how` leaves it as it is.
// clang-format off
bool AppendEscapedAscii(std::string& out, unsigned char c, JsonEscape how) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '<': case '>': case '&':
      if (how != JsonEscape::kGoHtmlSafe) return false;
      break;
    default:
      if (c >= 0x20 && !(c == 0x7f && how == JsonEscape::kAscii)) return false;
  }
  AppendUnit(out, c);
  return true;
}
// clang-format on

// A rune of non-ASCII text, `raw` being its bytes.
void AppendRune(std::string& out, char32_t r, std::string_view raw,
                JsonEscape how) {
  if (how == JsonEscape::kAscii) {
    if (r >= 0x10000) {
      const uint32_t v = r - 0x10000;
      AppendUnit(out, 0xD800 + (v >> 10));
      AppendUnit(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnit(out, r);  // U+FFFD for a byte of invalid UTF-8
    }
  } else if (r == 0xFFFD && raw.size() == 1) {
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of one marks a byte that failed to
    // decode.
    out += "\\ufffd";
  } else if (r == 0x2028 || r == 0x2029) {
    AppendUnit(out, r);
  } else {
    out.append(raw);
  }
}

// Bytes that every escaping leaves as they are: printable ASCII but the
// quote, the backslash, DEL and the three HTML-sensitive characters.
bool PlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscape how) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, most of any text, are copied whole.
    size_t end = i;
    while (end < s.size() && PlainJsonByte(static_cast<unsigned char>(s[end]))) {
      ++end;
    }
    if (end != i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!AppendEscapedAscii(out, c, how)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    const auto [r, len] = gotext::DecodeRune(s.substr(i));
    AppendRune(out, r, s.substr(i, len), how);
    i += len;
  }
  out += '"';
}

void JsonWriter::Separate() {
  // The value stays on its key's line, and the key has already cleared the container's first flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += style_.item_separator;
  first_.back() = false;
  NewLine();
}

void JsonWriter::NewLine() {
  if (style_.indent <= 0) return;
  out_ += '\n';
  // Depth is the number of open containers. Close() pops before calling this, so the closing
  // bracket lines up with the line that opened it.
  out_.append(static_cast<size_t>(style_.indent) * first_.size(), ' ');
}

void JsonWriter::Open(char c) {
  Separate();
  out_ += c;
  first_.push_back(true);
}

void JsonWriter::Close(char c) {
  const bool empty = first_.back();
  first_.pop_back();
  if (!empty) NewLine();
  out_ += c;
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += style_.key_separator;
  // Set only after String(), whose own Separate() would otherwise use up the flag and drop the
  // separator before the key.
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s, style_.escape);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Float(double v) {
  Separate();
  if (!std::isfinite(v)) {
    if (!err_) {
      err_ = Errorf("json: unsupported value: {}", gotext::FormatFloat(v));
    }
    // JSON has no NaN or infinity; null keeps the text well formed while err_ keeps the first
    // failure.
    out_ += "null";
    return;
  }
  const double a = std::fabs(v);
  // Zero needs its own test because it lies below the lower bound; 1e21 itself already takes the
  // exponent form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out_ += gotext::FormatFloatPlain(v);
    return;
  }
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(end - buf));
  // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
  const size_t n = t.size();
  // Only a two-digit exponent puts 'e' fourth from the end, so 1e-10 and 1e-100 pass unchanged.
  if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
    out_.append(t.substr(0, n - 2));
    out_ += t[n - 1];
  } else {
    out_.append(t);
  }
}

void JsonWriter::Bool(bool v) { Raw(v ? "true" : "false"); }

void JsonWriter::Null() { Raw("null"); }

void JsonWriter::Bytes(std::string_view bytes) {
  Separate();
  out_ += '"';
  out_ += Base64Encode(bytes);
  out_ += '"';
}

void JsonWriter::Raw(std::string_view token) {
  Separate();
  out_.append(token);
}

}  // namespace ox
