// gzip members in memory: request bodies and profiles the agent sends, and
// bodies the sandbox and the tests read back.
//
//   auto gz = ox::Gzip(json);                        // zlib's default level
//   auto plain = ox::Gunzip(body, size_t{64} << 20);  // error above 64 MiB
//
// zlib's working memory comes from operator new, so heap profiles see it
// with the rest of the agent's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ox {

// zlib's default compression level (6).
inline constexpr int kGzipDefaultLevel = -1;

// The whole of `in` as one gzip member, trailer included, at `level` (0-9,
// or kGzipDefaultLevel). Errors: a bad level, or zlib failing.
Result<std::string> Gzip(std::string_view in, int level = kGzipDefaultLevel);

// The content of `in`, which must be exactly one gzip member: a zlib or raw
// deflate stream, bytes after the member or a cut-off member are errors
// ("gunzip: ..."). Content above `max_size` bytes is an error too, found
// before more than a small step beyond it is held, so a small hostile body
// cannot make the reader allocate without bound.
Result<std::string> Gunzip(std::string_view in, size_t max_size);

}  // namespace ox
