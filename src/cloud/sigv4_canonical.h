// The building blocks of Signature Version 4 (sigv4.cpp): the canonical
// forms of a request's path, query and headers, the digests, and the
// signature over an explicit list of headers. SignV4/ComputeSignature sign
// the fixed set the cloud's SDKs sign; ComputeSignatureFor signs any set,
// which the public SigV4 test suite needs. The Query protocol's form
// encoding uses the same percent-encoding.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "cloud/credentials.h"
#include "cloud/sigv4.h"
#include "net/transport.h"
#include "net/url.h"

namespace ox::cloud {

// RFC 3986 percent-encoding: A-Z a-z 0-9 - _ . ~ stay, every other byte
// becomes %XX (upper-case hex); "/" stays as well when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash = false);
// The same, appended to `out`.
void AppendUriEncoded(std::string& out, std::string_view s,
                      bool keep_slash = false);

// Lower-case hex of SHA-256(data).
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256(key, data), 32 bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// "20150830T123600Z" (UTC).
std::string AmzDate(std::chrono::system_clock::time_point t);

// The path as the transport sends it (escaped), with dot segments removed
// and repeated slashes merged, then percent-encoded once more ("/" kept):
// the double encoding every service but S3 expects. "" gives "/".
std::string CanonicalUri(const net::Url& url);

// The query's parameters decoded ("+" is a blank, as in any form), encoded
// again with UriEncode and sorted by name, then value (byte order). Empty
// pieces ("a=1&&b=2") are not parameters and are left out.
std::string CanonicalQuery(std::string_view raw_query);

// Trimall: leading and trailing white space removed, inner runs of white
// space (blanks, tabs, line breaks) turned into one blank.
std::string TrimAll(std::string_view value);

// The signature over `signed_headers` (lower-case names; "host" is always
// the URL's host as the transport sends it, every other name takes all
// values of that header in the request, in order, joined with ","). Names
// the request does not carry are left out. The time stamp and the scope's
// date come from the request's X-Amz-Date header, or from p.time when the
// request has none.
Signature ComputeSignatureFor(const net::Request& req, const Credentials& creds,
                              const SigningParams& p,
                              std::span<const std::string> signed_headers);

}  // namespace ox::cloud
