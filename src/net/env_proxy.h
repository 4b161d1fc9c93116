// Proxies named by the environment, in the two forms the agent honours
// with proxy-uri "auto":
//
// - a SOCKS5 proxy from SOCKS_SERVER, ALL_PROXY or all_proxy, with
//   exclusions from NO_PROXY (or no_proxy), as a Dialer (FromEnvironment);
// - HTTP proxies by target scheme from HTTPS_PROXY/https_proxy and
//   HTTP_PROXY/http_proxy, with exclusions from NO_PROXY/no_proxy, as a
//   per-request proxy choice (EnvironmentProxyFunc).
//
// Both are given the direct dialer, which reaches the proxy and the targets
// the exclusions name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/transport.h"  // ProxyFunc

namespace ox::net {

// The SOCKS5 dialer of the first of SOCKS_SERVER, ALL_PROXY, all_proxy that
// names a usable SOCKS proxy (wrapped in a PerHost when NO_PROXY or
// no_proxy is set); else `direct` itself.
std::shared_ptr<Dialer> FromEnvironment(std::shared_ptr<Dialer> direct);

// One variable's proxy: null when the variable is empty or unusable (does
// not parse, or names no SOCKS proxy, such as an http proxy). A value
// without "://" is read as "socks://<value>".
std::shared_ptr<Dialer> FromEnvironment(std::string_view name,
                                        const std::shared_ptr<Dialer>& direct);

// The HTTP proxy settings of the environment.
struct HttpProxyConfig {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY is refused
};

// Reads the settings from the environment; an empty upper-case variable
// counts as unset.
HttpProxyConfig HttpProxyConfigFromEnvironment();

// The proxy choice for `config`, prepared once:
// - https targets use https_proxy, http targets http_proxy, other schemes
//   none. A value that is not an http, https or socks5 URI is read as
//   "http://<value>"; a value that does not parse even then means none.
// - "localhost" and loopback addresses are never proxied.
// - no_proxy: comma-separated, case-insensitive items; "*" matches every
//   target; an IP address or CIDR prefix matches IP targets; a name matches
//   itself and its subdomains ("foo.com": foo.com and bar.foo.com), a name
//   with a leading "." (or "*.") only subdomains; an address or name may
//   carry ":port" and then matches that target port only (targets without
//   a port have 80 for http and 443 for https).
// - with `cgi`, an http target whose proxy applies fails with "refusing to
//   use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy".
ProxyFunc MakeProxyFunc(const HttpProxyConfig& config);

// MakeProxyFunc of the environment as it is now; the environment is read
// once, here, and later changes do not affect the returned function.
ProxyFunc EnvironmentProxyFunc();

}  // namespace ox::net
