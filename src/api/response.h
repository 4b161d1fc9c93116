// What every API operation returns: the HTTP response (absent when none came
// back) and the error value (empty on success). A response and an error may
// come together: a status above 299, a refused redirect or an undecodable
// body still hand back the response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/transport.h"

namespace ox::api {

// The response of one request; its body has already been read and dropped
// or decoded into the caller's target.
struct ApiResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"; empty for a dry-run answer
  net::Headers headers;
  int64_t content_length = 0;  // declared length, -1 when unknown
};

struct Reply {
  std::optional<ApiResponse> response;
  Error err;
};

// A Reply together with the operation's value.
template <typename T>
struct ReplyWith {
  T value{};
  std::optional<ApiResponse> response;
  Error err;
};

}  // namespace ox::api
