#include "core/ident.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <vector>

namespace ox {

Ts Now() {
  auto secs =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count();
  return static_cast<Ts>(secs);
}

std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point{std::chrono::seconds{t}};
}

Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> seed) {
  const uint32_t x = t + seed.value_or(0);
  const unsigned char be[4] = {
      static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
      static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  auto digest = Md5(std::string_view(reinterpret_cast<const char*>(be), 4));
  const uint32_t d = uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 |
                     uint32_t{digest[2]} << 8 | uint32_t{digest[3]};
  return t + d % n;
}

std::string Rand(size_t n) {
  std::vector<unsigned char> buf(n, 0);
  for (size_t at = 0; at < n;) {
    int chunk = static_cast<int>(std::min<size_t>(n - at, INT_MAX));
    if (RAND_bytes(buf.data() + at, chunk) != 1) {
      // What a failed read left in the chunk is unknown: zero it and the
      // rest.
      std::fill(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end(), 0);
      break;
    }
    at += static_cast<size_t>(chunk);
  }
  return HexLower(buf.data(), buf.size());
}

uint64_t IDFromString(std::string_view text) {
  auto digest = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[i];
  return id;
}

namespace {

// Looked up once: the implicit lookup of EVP_md5() would cost more than
// hashing a short text. Fetched algorithms may be shared between threads.
const EVP_MD* Md5Algorithm() {
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return kMd5 != nullptr ? kMd5 : EVP_md5();
}

}  // namespace

std::array<unsigned char, 16> Md5(std::string_view data) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  // MD5 of in-memory data cannot fail short of a broken OpenSSL set-up;
  // the digest then stays zero.
  EVP_Digest(data.data(), data.size(), out.data(), &len, Md5Algorithm(),
             nullptr);
  return out;
}

std::array<unsigned char, 16> Md5(std::span<const std::string_view> parts) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  // As above, a failure leaves the digest zero.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Md5Algorithm(), nullptr) != 1) {
    return out;
  }
  for (std::string_view part : parts) {
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

std::string Md5Hex(std::string_view data) {
  auto digest = Md5(data);
  return HexLower(digest.data(), digest.size());
}

std::string HexLower(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace ox
