// The two wire encodings of observations for the aggregator.
//
// Text: one line per observation, "host name value type" with single spaces
// and the host left out when it is 0 ("7 a.b 3 c", "a.b 0.0015us t"). The
// value is the shortest decimal that reads back as the same double, in
// plain notation (1e21 is a 1 and 21 zeros); a timing ('t') is divided by
// 1000 and followed by "us". Lines carry no terminator; the sender joins
// them with line feeds.
//
// Binary: a buffer of observations under one host and time stamp (those of
// the first observation), all integers unsigned big-endian:
//
//   offset 0  u16  total length, header included
//          2  u16  number of entries n
//          4  u64  host
//         12  u32  time stamp
//         16       n entries: f64 value (IEEE 754 bits), u8 type letter,
//                  u8 name length L, L bytes of name
//
// Both append to or fill a buffer the caller owns, so a sender reuses one
// buffer for every datagram and encoding allocates nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "metrics/sample.h"

namespace ox::metrics {

// Bytes of the binary header, and of an entry besides its name.
inline constexpr size_t kBinbufHeaderSize = 16;
inline constexpr size_t kBinbufEntryOverhead = 10;
// The longest name one length byte can carry.
inline constexpr size_t kMaxBinaryNameLength = 255;

// Appends the text line of `o` to `out`. A type letter other than c, d, g
// or t is a programming error and ends the process.
void EncodeObservation(const Observation& o, std::string& out);

// Appends the shortest plain decimal of `v` ("12", "0.25", "-0.001",
// "1000000000000000000000"; "NaN", "+Inf", "-Inf" for the special values).
void AppendPlainFloat(double v, std::string& out);

struct Binbuf {
  size_t count = 0;       // observations encoded
  std::string_view data;  // the encoded bytes, at the start of the buffer
};

// Packs observations in list order into `buf`, whose size is the limit, as
// long as they fit; stops at the first that does not (later, smaller ones
// are not tried) and at the first whose name is longer than
// kMaxBinaryNameLength, which the entry cannot carry. When none fits the
// count is 0 and `buf` is untouched. Header fields come from the first
// observation, so the caller passes observations of one sample.
Binbuf EncodeObservationsBinbuf(std::span<const Observation> obs,
                                std::span<char> buf);

}  // namespace ox::metrics
