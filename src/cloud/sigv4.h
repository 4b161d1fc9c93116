// Signature Version 4 (HMAC-SHA256 through OpenSSL), as the cloud's SDKs
// sign requests: the canonical request, the string to sign and the
// Authorization header, with the session token signed when present.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cloud/credentials.h"
#include "net/transport.h"

namespace ox::cloud {

struct SigningParams {
  std::string region;        // "us-east-1"
  std::string service;       // signing name: "rds", "ssm", "sts"
  std::chrono::system_clock::time_point time;
};

// The pieces of a signature, for tests and for checking signatures.
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;  // the Authorization header value
};

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and
// Authorization to `req`. `req` carries its final body and headers (Host is
// taken from the URL). Signed headers: content-type, host, x-amz-date,
// x-amz-security-token and x-amz-target when present.
void SignV4(net::Request& req, const Credentials& creds, const SigningParams& p);

// The same computation without changing the request; `req` must already
// hold X-Amz-Date (and the security token) as SignV4 would add them.
Signature ComputeSignature(const net::Request& req, const Credentials& creds,
                           const SigningParams& p);

}  // namespace ox::cloud
