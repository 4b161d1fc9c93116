// The JSON 1.1 protocol (SSM): a JSON object POSTed with
// "Content-Type: application/x-amz-json-1.1" and
// "X-Amz-Target: <prefix>.<Op>" (both signed), a JSON object back, and
// error answers {"__type": "[namespace#]Code", "message"|"Message": ...}
// that become errors reading "Code: Message".
//
//   JsonClient c(cfg, "AmazonSSM");
//   Result<nlohmann::json> r = c.Call("GetParametersByPath", body);
//
// Thread safety: a JsonClient may be used from several threads at once.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/retry.h"
#include "core/error.h"
#include "net/transport.h"

namespace ox::cloud {

inline constexpr std::string_view kJsonContentType =
    "application/x-amz-json-1.1";

// The request body as the SDKs write it (Python's json.dumps): members in
// the object's order, ", " and ": " between them, non-ASCII text as \uXXXX
// (surrogate pairs above U+FFFF). Only the bytes on the wire depend on
// this; any valid JSON would do for the service.
std::string DumpRequestJson(const nlohmann::ordered_json& body);

// Epoch seconds as the protocol sends them (a number, possibly with a
// fraction or in exponent form: 1.709543210123E9), to the microsecond.
std::chrono::system_clock::time_point EpochSeconds(double seconds);

// Code and message of a JSON error answer: `__type` with everything up to
// the last "#" removed (or the x-amzn-ErrorType header up to its first
// ":"), and `message` or `Message`. Both empty when the body names no code.
ServiceError ParseJsonError(const net::Response& resp);

class JsonClient {
 public:
  JsonClient(ServiceConfig cfg, std::string target_prefix);

  // Sends `op` with `body`; a 2xx answer must be a JSON object (an empty
  // body counts as {}), anything else is an error
  // ("GetParametersByPath: unexpected answer: ...").
  Result<nlohmann::json> Call(std::string_view op,
                              const nlohmann::ordered_json& body);

  ServiceSender& Sender() { return sender_; }

 private:
  const std::string target_prefix_;
  ServiceSender sender_;
};

}  // namespace ox::cloud
