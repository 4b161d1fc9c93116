// A dialer that sends some destinations direct and the rest through a
// proxy, by exclusions written in the NO_PROXY grammar; and the small IP
// address and prefix types that the proxy rules match against.
//
//   auto ph = std::make_shared<PerHost>(socks, direct);
//   ph->AddFromString("localhost, 10.0.0.0/8,*.corp.example");
//   auto conn = ph->Dial("tcp", "10.2.3.4:443");  // dialled with `direct`
//
// Thread safety: fill a PerHost before sharing it; afterwards Dial and
// DialerForRequest may run from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/conn.h"

namespace ox::net {

// An IPv4 or IPv6 address in 16-byte form. IPv4 addresses are held in
// their IPv4-in-IPv6 form, so 10.0.0.1 and ::ffff:10.0.0.1 are equal.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};

  // True for IPv4 and IPv4-in-IPv6 addresses.
  bool Is4() const;
  // 127.0.0.0/8 and ::1.
  bool IsLoopback() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Parses a literal IPv4 ("10.0.0.1", no leading zeros) or IPv6 address
// ("::1", "::ffff:10.0.0.1"); no brackets, no zone. Absent when `s` is not
// an address.
std::optional<IpAddr> ParseIp(std::string_view s);

// An address prefix such as 10.0.0.0/8 or fd00::/8.
struct IpNet {
  IpAddr addr;     // the address with the bits past the prefix cleared
  int prefix = 0;  // length in bits of the 16-byte form (IPv4 /8 is 104)

  // An IPv4 network holds only IPv4 addresses and an IPv6 network only
  // IPv6 ones; a prefix written in IPv6 form that keeps the IPv4-in-IPv6
  // marker (::ffff:10.0.0.0/104) is an IPv4 network.
  bool Contains(const IpAddr& ip) const;
};

// Parses "address/length" with a decimal length of at most 32 (IPv4) or
// 128 (IPv6); 10.1.2.3/8 gives the network 10.0.0.0/8. Absent when invalid.
std::optional<IpNet> ParseCidr(std::string_view s);

class PerHost : public Dialer {
 public:
  // `def` dials every destination that is not bypassed, `bypass` the rest.
  // REQUIRES: both non-null.
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);

  // Adds the exclusions of a NO_PROXY text: comma-separated items, each
  // trimmed; an item with "/" is a CIDR prefix (ignored when invalid), an
  // IP address is matched exactly, "*.example.com" is the zone
  // .example.com, anything else an exact host name (one trailing "."
  // dropped; ".example.com" is a host name here, not a zone).
  void AddFromString(std::string_view s);

  // The dialer for a destination host (no port). IP literals are matched
  // against the prefixes and addresses; names against the zones (suffix,
  // or the zone without its leading ".") and then the exact host names.
  // Comparisons are case-sensitive and nothing is resolved.
  const std::shared_ptr<Dialer>& DialerForRequest(std::string_view host) const;

  // Splits `address` into host and port (its error is returned as is) and
  // dials it with the dialer chosen for the host.
  Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                       Deadline deadline) override;
  using Dialer::Dial;

  const std::shared_ptr<Dialer>& Def() const { return def_; }
  const std::shared_ptr<Dialer>& Bypass() const { return bypass_; }

 private:
  const std::shared_ptr<Dialer> def_;
  const std::shared_ptr<Dialer> bypass_;
  std::vector<IpNet> bypass_networks_;
  std::vector<IpAddr> bypass_ips_;
  std::vector<std::string> bypass_zones_;  // each begins with "."
  std::vector<std::string> bypass_hosts_;
};

}  // namespace ox::net
