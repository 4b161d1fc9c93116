/*
 * Encodes observations as text lines or as one packed binary buffer. The text path appends to the
 * caller's string and leaves number formatting to AppendPlainFloat. The binary path makes two
 * passes, first counting what fits and then writing, so the header's totals are known up front and
 * a buffer that can take nothing stays untouched. No state is kept between calls.
 */
#include "metrics/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "log/fatal.h"

namespace ox::metrics {
namespace {

// Writes the highest byte first and returns the position after the last; a uint16_t 27 becomes 00
// 1b. It checks no bounds, so the caller must have measured the room.
template <typename T>
char* PutBigEndian(char* p, T v) {
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    *p++ = static_cast<char>((v >> shift) & 0xff);
  }
  return p;
}

}  // namespace

void AppendPlainFloat(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also catches negative zero, which comes out as "-0". The digits below are then taken
  // from the absolute value.
  if (std::signbit(v)) out += '-';
  // The shortest round-trip digits in exponent form, "d.ddde+XX", are
  // written out in plain form: to_chars(fixed) would print every exact
  // digit of a large value where the shortest form pads with zeros.
  std::array<char, 40> sci;
  // The shortest form of a double has at most 17 digits, so both arrays have room to spare.
  const auto res = std::to_chars(sci.data(), sci.data() + sci.size(),
                                 std::fabs(v), std::chars_format::scientific);
  const std::string_view text(sci.data(), res.ptr - sci.data());
  const size_t e = text.find('e');
  std::array<char, 20> digits;
  size_t nd = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  if (nd == 1 && digits[0] == '0') {
    out += '0';
    return;
  }
  std::string_view es = text.substr(e + 1);
  // from_chars accepts a minus but no plus; left in, the plus would make the parse fail and exp
  // stay 0.
  if (es.front() == '+') es.remove_prefix(1);
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // 1.5e-05 has digits "15" and point -4, giving "0." plus four zeros plus "15". 1e+21 has point
  // 22 and one digit, so 21 zeros follow. 1.2345e+02 has point 3 and is cut into "123" and "45".
  const int point = exp + 1;  // digits before the decimal point
  const std::string_view d(digits.data(), nd);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d;
  } else if (static_cast<size_t>(point) >= nd) {
    out += d;
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out += d.substr(0, point);
    out += '.';
    out += d.substr(point);
  }
}

void EncodeObservation(const Observation& o, std::string& out) {
  if (o.host != 0) {
    std::array<char, 24> host;
    auto res = std::to_chars(host.data(), host.data() + host.size(), o.host);
    out.append(host.data(), res.ptr);
    out += ' ';
  }
  out += o.name;
  out += ' ';
  switch (o.type) {
    case 'c':
    case 'd':
    case 'g':
      AppendPlainFloat(o.value, out);
      break;
    case 't':
      AppendPlainFloat(o.value / 1000, out);
      out += "us";
      break;
    default:
      log::Panic(std::string("unimplemented type ") +
                 static_cast<char>(o.type));
  }
  out += ' ';
  out += static_cast<char>(o.type);
}

Binbuf EncodeObservationsBinbuf(std::span<const Observation> obs,
                                std::span<char> buf) {
  // The length field holds 16 bits: a larger buffer is only filled up to
  // what it can describe.
  const size_t limit = std::min<size_t>(buf.size(), UINT16_MAX);
  size_t size = kBinbufHeaderSize;
  size_t n = 0;
  for (const Observation& o : obs) {
    // Breaking rather than skipping keeps the encoded ones a prefix of `obs`, so `count` tells the
    // caller where to go on.
    if (o.name.size() > kMaxBinaryNameLength) break;
    const size_t entry = kBinbufEntryOverhead + o.name.size();
    if (size + entry > limit) break;
    size += entry;
    ++n;
  }
  // Also covers an empty list and a buffer smaller than the header, before obs[0] is read.
  if (n == 0) return {};
  char* p = buf.data();
  // Both casts are lossless: size is at most 65535, and entries of at least 10 bytes keep n below
  // 6552.
  p = PutBigEndian<uint16_t>(p, static_cast<uint16_t>(size));
  p = PutBigEndian<uint16_t>(p, static_cast<uint16_t>(n));
  p = PutBigEndian<uint64_t>(p, obs[0].host);
  p = PutBigEndian<uint32_t>(p, obs[0].timestamp);
  for (size_t i = 0; i < n; ++i) {
    const Observation& o = obs[i];
    p = PutBigEndian<uint64_t>(p, std::bit_cast<uint64_t>(o.value));
    *p++ = static_cast<char>(o.type);
    *p++ = static_cast<char>(o.name.size());
    std::memcpy(p, o.name.data(), o.name.size());
    p += o.name.size();
  }
  return {n, std::string_view(buf.data(), size)};
}

}  // namespace ox::metrics
