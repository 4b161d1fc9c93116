/*
 * Compresses a buffer in memory through one zlib stream, finishing it in a loop that enlarges the
 * output when it fills.
 */
#include "api/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <new>

namespace ox::api {
namespace {

// Must not throw: zlib is C code and takes a null return as out of memory.
voidpf Alloc(voidpf, uInt items, uInt size) {
  return ::operator new(size_t(items) * size, std::nothrow);
}
void Free(voidpf, voidpf p) { ::operator delete(p); }

}  // namespace

ox::Result<std::string> Gzip(std::string_view in, int level) {
  z_stream zs{};
  zs.zalloc = Alloc;
  zs.zfree = Free;
  // Adding 16 to the window bits selects the gzip wrapper over zlib's own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Unexpected(Errorf("gzip: {}", zs.msg ? zs.msg : "bad level"));
  }
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  int rc = Z_OK;
  size_t done = 0;
  while (rc == Z_OK) {
    // Z_OK means output ran out: 100 full bytes grow to 264, and next_out is recomputed since
    // resizing may move them.
    if (done == out.size()) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    zs.avail_out = uInt(out.size() - done);
    rc = deflate(&zs, Z_FINISH);
    done = out.size() - zs.avail_out;
  }
  // Ahead of the check, so failure frees zlib's state too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return Unexpected(Errorf("gzip: deflate error {}", rc));
  out.resize(done);
  return out;
}

}  // namespace ox::api
