// The SOCKS5 client (RFC 1928, with the username/password method of RFC
// 1929) as a Dialer, and FromURL, which builds one from a proxy URI.
//
//   auto url = ParseUrl("socks5://user:secret@proxy.example:1080");
//   auto dialer = FromURL(*url, network.direct_dialer);
//   auto conn = (*dialer)->Dial("tcp", "api.example.com:443");
//   // *conn is now a tunnel to api.example.com:443 through the proxy.
//
// Destination names are sent to the proxy unresolved, so the proxy does
// the name lookup. The exchange has no time limit of its own; the forward
// dialer's connect time-out bounds reaching the proxy. Every failure closes
// the connection to the proxy. Dialers are immutable once built and may be
// used from any number of threads; each Dial has its own connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/conn.h"
#include "net/url.h"

namespace ox::net {

// One SOCKS5 proxy. Built by FromURL.
class Socks5 : public Dialer {
 public:
  // `forward` opens the TCP connection to the proxy at `addr` (host:port)
  // over `network`. An empty user name means no authentication is offered.
  Socks5(std::string user, std::string password, std::string network,
         std::string addr, std::shared_ptr<Dialer> forward);

  // Opens a tunnel to `address` (host:port). `network` must be "tcp",
  // "tcp4" or "tcp6" and does not change anything else. Errors read
  // "proxy: ..." as documented for each step of the exchange; a failure of
  // the forward dialer or of splitting `address` is returned as is.
  // The exchange itself has no time limit of its own; `deadline` (the
  // request's) bounds it together with the connection to the proxy.
  Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                       Deadline deadline) override;
  using Dialer::Dial;

  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Network() const { return network_; }
  const std::string& Addr() const { return addr_; }
  const std::shared_ptr<Dialer>& Forward() const { return forward_; }

 private:
  // The exchange on an open connection to the proxy; `conn` is left open
  // either way (Dial closes it on failure).
  Error Connect(Conn& conn, std::string_view target, Deadline deadline) const;
  // The greeting and, when the proxy picks it, the username/password
  // sub-negotiation.
  Error Authenticate(Conn& conn, Deadline deadline) const;
  // The CONNECT request for host:port and its reply, up to the end of the
  // bound address the proxy sends back.
  Error RequestConnect(Conn& conn, const std::string& host, uint16_t port,
                       Deadline deadline) const;

  const std::string user_;
  const std::string password_;
  const std::string network_;
  const std::string addr_;
  const std::shared_ptr<Dialer> forward_;
};

// Builds the dialer for a proxy URI: "socks5" and "socks" (both SOCKS5)
// with the user name and password of the URI and the port 1080 when the
// URI gives none. Errors: "proxy: invalid URL" (no host or scheme),
// "proxy: invalid Host <host>", "proxy: invalid port in <host>" (port not
// within 1 to 65535), "proxy: unknown scheme: <scheme>".
Result<std::shared_ptr<Dialer>> FromURL(const Url& url,
                                        std::shared_ptr<Dialer> forward);

}  // namespace ox::net
