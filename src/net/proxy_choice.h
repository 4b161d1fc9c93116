// The choice that --proxy-uri makes for the process-wide transport, kept
// apart from NetSetup so that it can be examined without sending anything.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "net/conn.h"
#include "net/transport.h"

namespace ox::net {

// How the transport reaches its targets.
struct TransportChoice {
  ProxyFunc proxy;                 // null: never an HTTP proxy
  std::shared_ptr<Dialer> dialer;  // null: direct connections
};

// The choice for a --proxy-uri value:
// - "": direct;
// - "auto" (exactly): the SOCKS5 proxy of the environment as the dialer
//   (FromEnvironment), or, when the environment names none, the
//   HTTP_PROXY/HTTPS_PROXY/NO_PROXY rules as the proxy function;
// - an http or https URI: that proxy for every target, except targets
//   whose host text (host[:port]) begins with "169.254." (link-local, such
//   as the instance-metadata service), which go direct;
// - a socks or socks5 URI: the SOCKS5 dialer of FromURL, reaching the
//   proxy with the direct dialer.
// Errors: the URI parser's (password redacted), FromURL's, and
// "unknown scheme <scheme>".
// REQUIRES: the direct dialer slot (SetDirectDialer) is filled.
Result<TransportChoice> ChooseProxy(std::string_view proxy_uri);

// The transport of a stock HTTP client, for the cloud calls made while the
// options are still being read, before NetSetup applies --proxy-uri: the
// parameter-store read and the STS calls its credentials may need. Proxies
// come from the environment as a stock client follows them (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY; never for localhost or loopback addresses).
std::shared_ptr<Transport> NewStockTransport();

namespace internal {
// Replaces the process-wide default transport.
void InstallDefaultTransport(std::shared_ptr<Transport> t);
}  // namespace internal

}  // namespace ox::net
