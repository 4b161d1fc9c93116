// gzip members in memory, for the sandbox and the tests that talk to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ox::sandbox {

// One gzip member holding `data`, compressed at zlib `level` (-1 = zlib's
// default, 6).
Result<std::string> Gzip(std::string_view data, int level = -1);

// The content of `data`, which must be exactly one gzip member (a zlib or
// raw deflate stream, trailing bytes or a cut-off member are errors).
// Output above `max_size` bytes is an error, so a small hostile body cannot
// make the sandbox allocate without bound.
Result<std::string> Gunzip(std::string_view data,
                           size_t max_size = size_t{64} << 20);

}  // namespace ox::sandbox
