/*
 * Packs and unpacks single gzip members in memory with zlib. Gzip compresses in one call into a
 * buffer sized for the worst case. Gunzip can't know its output size, so it inflates through a
 * fixed buffer and checks the limit each round. Once set up, the zlib stream is ended on every
 * return path.
 */
#include "sandbox/gzip.h"

#include <zlib.h>

namespace ox::sandbox {
namespace {

// 15 window bits plus 16 selects the gzip wrapper and nothing else: zlib's
// auto-detection (+32) would also accept a zlib stream, which a client that
// announces "gzip" must not send.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Unexpected(Errorf("gzip: bad compression level {}", level));
  }
  // deflateBound needs the initialised stream, as the bound depends on its settings. The surplus
  // is cut off once total_out is known.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Unexpected(Errorf("gzip: deflate: {}", rc));
  return out;
}

Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) {
    return Unexpected(Error("gunzip: inflateInit2 failed"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Checked after the append, so out exceeds max_size by at most one buffer, 16384 bytes, before
    // it is refused.
    if (out.size() > max_size) {
      inflateEnd(&zs);
      return Unexpected(Errorf("gunzip: content above {} bytes", max_size));
    }
    // No progress with input left means the member is cut off.
    if (rc == Z_BUF_ERROR ||
        (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return Unexpected(Error("gunzip: unexpected end of gzip data"));
    }
  }
  const std::string msg = zs.msg ? zs.msg : "";
  const size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return Unexpected(
        Errorf("gunzip: {} ({})", msg.empty() ? "bad data" : msg, rc));
  }
  // inflate stops at the end of the first member, so unread bytes here follow it; a second gzip
  // member is refused too.
  if (left != 0) {
    return Unexpected(Errorf("gunzip: {} bytes after the gzip member", left));
  }
  return out;
}

}  // namespace ox::sandbox
