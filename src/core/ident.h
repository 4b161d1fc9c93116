// Time stamps and identifiers shared by events, check-ins and hosts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ox {

// Whole seconds since the Unix epoch (UTC), cut to 32 bits.
using Ts = uint32_t;

// The current wall-clock time in whole seconds.
Ts Now();

// The point in time `t` seconds after the epoch.
std::chrono::system_clock::time_point Time(Ts t);

// A fixed second within [t, t+n): t + (first 4 digest bytes of MD5 of the
// big-endian bytes of t+seed) mod n, with 32-bit wrap-around. The same
// inputs give the same second on every machine. REQUIRES: n > 0.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> seed = {});

// n secure random bytes as 2n lowercase hex digits. A failed read leaves
// the missing bytes zero; it is not reported.
std::string Rand(size_t n = 16);

// The first 8 bytes of MD5(text) as a big-endian number.
uint64_t IDFromString(std::string_view text);

// MD5 digest (through OpenSSL) and its 32-digit lowercase hex form.
std::array<unsigned char, 16> Md5(std::string_view data);
std::string Md5Hex(std::string_view data);
// MD5 of the parts fed back to back, as of their concatenation, without
// copying them into one buffer.
std::array<unsigned char, 16> Md5(std::span<const std::string_view> parts);

// Lowercase hex of arbitrary bytes.
std::string HexLower(const unsigned char* data, size_t n);

}  // namespace ox
