// gzip compression of request bodies and uploads.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ox::api {

// The whole of `in` as one gzip member, trailer included, at `level`
// (0-9, or -1 for zlib's default). zlib's working memory comes from
// operator new, so heap profiles see it with the rest of the agent's.
ox::Result<std::string> Gzip(std::string_view in, int level);

}  // namespace ox::api
