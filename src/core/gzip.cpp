#include "core/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace ox {
namespace {

// 15 window bits plus 16 selects the gzip wrapper and nothing else: zlib's
// auto-detection (+32) would also accept a zlib stream, which a peer that
// announces "gzip" must not send.
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kStep = 16384;
// zlib counts in uInt; longer input is fed in pieces of this size.
constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();

voidpf Alloc(voidpf, uInt items, uInt size) {
  return ::operator new (size_t{items} * size, std::nothrow);
}
void Free(voidpf, voidpf p) { ::operator delete(p); }

// Hands zlib the next piece of the input when it has used up the last.
void Feed(z_stream& zs, std::string_view& rest) {
  if (zs.avail_in != 0 || rest.empty()) return;
  const size_t n = std::min(rest.size(), kMaxPiece);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  zs.avail_in = static_cast<uInt>(n);
  rest.remove_prefix(n);
}

}  // namespace

Result<std::string> Gzip(std::string_view in, int level) {
  z_stream zs{};
  zs.zalloc = Alloc;
  zs.zfree = Free;
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Unexpected(Errorf("gzip: bad compression level {}", level));
  }
  std::string out(deflateBound(&zs, uLong(std::min(in.size(), kMaxPiece))),
                  '\0');
  std::string_view rest = in;
  int rc = Z_OK;
  size_t done = 0;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    Feed(zs, rest);
    if (done == out.size()) out.resize(out.size() * 2 + 64);
    const size_t room = std::min(out.size() - done, kMaxPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    done += room - zs.avail_out;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Unexpected(Errorf("gzip: deflate: {}", rc));
  out.resize(done);
  return out;
}

Result<std::string> Gunzip(std::string_view in, size_t max_size) {
  z_stream zs{};
  zs.zalloc = Alloc;
  zs.zfree = Free;
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) {
    return Unexpected(Error("gunzip: inflateInit2 failed"));
  }
  std::string_view rest = in;
  std::string out;
  char buf[kStep];
  int rc = Z_OK;
  auto fail = [&zs](Error err) {
    inflateEnd(&zs);
    return Unexpected(std::move(err));
  };
  while (rc == Z_OK) {
    Feed(zs, rest);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (out.size() > max_size) {
      return fail(Errorf("gunzip: content above {} bytes", max_size));
    }
    // No progress with the input used up means the member is cut off.
    if (rc == Z_BUF_ERROR ||
        (rc == Z_OK && zs.avail_in == 0 && rest.empty() && zs.avail_out != 0)) {
      return fail(Error("gunzip: unexpected end of gzip data"));
    }
  }
  if (rc != Z_STREAM_END) {
    const std::string msg = zs.msg ? zs.msg : "bad data";
    return fail(Errorf("gunzip: {} ({})", msg, rc));
  }
  const size_t left = zs.avail_in + rest.size();
  inflateEnd(&zs);
  if (left != 0) {
    return Unexpected(Errorf("gunzip: {} bytes after the gzip member", left));
  }
  return out;
}

}  // namespace ox
