// URLs as the agent uses them: parsing with a lower-cased scheme and
// percent-decoded user information, redaction of passwords for logs and
// error texts, and the standard query escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ox::net {

struct Url {
  std::string scheme;                   // lower-cased: "http", "socks5"
  std::optional<std::string> user;      // percent-decoded; absent when none
  std::optional<std::string> password;  // percent-decoded; absent when none
  std::string host;       // "example.com:8080", "[::1]:80", "10.0.0.1"
  std::string path;       // decoded path, "" or beginning with "/"
  std::string raw_path;   // path as written (escaped), "" when same as path
  std::string raw_query;  // after "?", without it
  std::string fragment;
  // "scheme:rest" without "//" keeps the rest here ("mailto:a@b" gives
  // "a@b"); host and path are then empty.
  std::string opaque;

  // Host name without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port text, "" when the host has none.
  std::string Port() const;
  // Path (escaped) + "?" + query when there is one; "/" when both empty.
  std::string RequestURI() const;
  // The full URL text.
  std::string String() const;
  // As String(), with a password replaced by "xxxxx" (user name kept), for
  // logs, error texts and reports.
  std::string Redacted() const;
};

// Parses an absolute or relative URL (as Go's url.Parse). Errors read
// `parse "<input>": <why>`; an input holding an "@" (and so perhaps a
// password) is quoted as "<redacted>" and <why> then quotes none of it.
Result<Url> ParseUrl(std::string_view text);

// A URL text as listings, logs and errors show it: as written, except that
// the password of its user information reads "xxxxx" (the user name
// stays). A text without "@" has no password and is returned unchanged; one
// with an "@" that does not parse, or whose "@" is not where user
// information ends, is "<redacted>".
std::string RedactUrlText(std::string_view text);

// Standard query escaping: space as "+", unreserved bytes kept, the rest %XX.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// "a=1&b=x+y" from pairs (keys in the given order).
std::string EncodeQuery(
    const std::vector<std::pair<std::string, std::string>>& kv);

// Splits "host:port" / "[v6]:port" (as Go's net.SplitHostPort). Errors read
// "address x: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ox::net
