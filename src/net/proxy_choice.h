// The agent's network: the choice that --proxy-uri makes (examinable
// without sending anything) and the one Network value start-up builds from
// it and hands to every client that sends requests.
//
//   Result<net::Network> network =
//       net::NewNetwork(opts.proxy_uri, opts.override_os_certs, opts.skip_certs);
//   auto client = api::NewClient(token, base_url, network->transport);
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
//   proxy with `direct`.
// `direct` also reaches the targets the environment's exclusions name.
// Errors: the URI parser's (password redacted), FromURL's, and
// "unknown scheme <scheme>".
// REQUIRES: `direct` is not null.
Result<TransportChoice> ChooseProxy(std::string_view proxy_uri,
                                    const std::shared_ptr<Dialer>& direct);

// What every request of the agent goes through, built once at start-up.
// The clients share the transport (and so its keep-alive pool).
struct Network {
  // Direct connections, with the connect time-out; also how a SOCKS5 proxy
  // is reached.
  std::shared_ptr<Dialer> direct_dialer;
  // What --proxy-uri chose.
  TransportChoice proxy;
  // The transport of that choice with the certificate settings.
  std::shared_ptr<Transport> transport;
};

// The network for --proxy-uri ("", "auto", an http(s) or socks(5) URI),
// --override-os-certs and --skip-certs. Errors (ChooseProxy's) never carry
// a password.
Result<Network> NewNetwork(std::string_view proxy_uri, bool override_os_certs,
                           bool skip_certs);

// The transport of a stock HTTP client, for the cloud calls made while the
// options are still being read, before NewNetwork applies --proxy-uri: the
// parameter-store read and the STS calls its credentials may need. Proxies
// come from the environment as a stock client follows them (HTTPS_PROXY,
// HTTP_PROXY, NO_PROXY; never for localhost or loopback addresses).
std::shared_ptr<Transport> NewStockTransport();

}  // namespace ox::net
