#include "net/proxy_choice.h"

#include <optional>
#include <string>
#include <utility>

#include "net/dial.h"
#include "net/env_proxy.h"
#include "net/socks5.h"
#include "net/url.h"

namespace ox::net {

Result<TransportChoice> ChooseProxy(std::string_view proxy_uri,
                                    const std::shared_ptr<Dialer>& direct) {
  if (proxy_uri == "auto") {
    std::shared_ptr<Dialer> socks = FromEnvironment(direct);
    if (socks == direct)
      return TransportChoice{EnvironmentProxyFunc(), nullptr};
    return TransportChoice{nullptr, std::move(socks)};
  }
  if (proxy_uri.empty()) return TransportChoice{};

  auto url = ParseUrl(proxy_uri);
  if (!url) return Unexpected(url.error());
  if (url->scheme == "http" || url->scheme == "https") {
    ProxyFunc proxy =
        [p = *url](const Url& target) -> Result<std::optional<Url>> {
      // The instance-metadata service answers only on the link itself.
      if (target.host.starts_with("169.254.")) return std::nullopt;
      return p;
    };
    return TransportChoice{std::move(proxy), nullptr};
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    auto socks = FromURL(*url, direct);
    if (!socks) return Unexpected(socks.error());
    return TransportChoice{nullptr, std::move(*socks)};
  }
  return Unexpected(Error("unknown scheme " + url->scheme));
}

std::shared_ptr<Transport> NewStockTransport() {
  Transport::Options opts;
  opts.proxy = EnvironmentProxyFunc();
  return std::make_shared<Transport>(std::move(opts));
}

Result<Network> NewNetwork(std::string_view proxy_uri, bool override_os_certs,
                           bool skip_certs) {
  Network network;
  network.direct_dialer =
      std::make_shared<TimeoutCapableDialer>(kConnectTimeout);
  auto choice = ChooseProxy(proxy_uri, network.direct_dialer);
  if (!choice) return Unexpected(choice.error());
  network.proxy = std::move(*choice);

  Transport::Options opts;
  opts.proxy = network.proxy.proxy;
  opts.dialer = network.proxy.dialer;
  opts.skip_verify = skip_certs;
  opts.embedded_roots = override_os_certs;
  network.transport = std::make_shared<Transport>(std::move(opts));
  return network;
}

}  // namespace ox::net
