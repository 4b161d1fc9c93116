/*
 * Parses IP addresses and CIDR prefixes into one 16-byte form and uses them to choose between two
 * dialers by destination host. AddFromString sorts the items of an exclusion list into networks,
 * addresses, zones and host names. Dial takes the host out of the address, and DialerForRequest
 * looks it up in those lists, literal addresses in the first two and names in the others. A match
 * goes to the bypass dialer, the rest to the default one.
 */
#include "net/per_host.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "core/strings.h"
#include "net/url.h"

namespace ox::net {

namespace {

// The IPv4-mapped form ::ffff:a.b.c.d: IPv4 addresses are kept in the last four bytes behind this
// prefix, so both families share one layout.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0,    0,
                                                   0, 0, 0, 0, 0xff, 0xff};

// Parses an address and tells whether it was written as IPv4, which
// decides the bit length of a prefix given with it.
std::optional<IpAddr> ParseIpFamily(std::string_view s, bool* v4) {
  // inet_pton stops at a NUL; such text is no address.
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs text that ends in a NUL, which a string_view does not promise.
  const std::string text(s);
  IpAddr ip;
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size());
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    *v4 = true;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    *v4 = false;
    return ip;
  }
  return std::nullopt;
}

// True when the first `bits` bits of a and b agree.
bool SamePrefix(const IpAddr& a, const IpAddr& b, int bits) {
  int i = 0;
  // Compares whole bytes first. An IPv4 /12 is stored as 108 bits: 13 full bytes, then 4 bits
  // under the mask 0xf0.
  for (; bits >= 8; bits -= 8, ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  // Needed for more than speed: with 128 bits i is now 16, one past the last byte.
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

}  // namespace

bool IpAddr::Is4() const {
  return std::memcmp(bytes.data(), kV4InV6Prefix.data(),
                     kV4InV6Prefix.size()) == 0;
}

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IpAddr> ParseIp(std::string_view s) {
  bool v4 = false;
  return ParseIpFamily(s, &v4);
}

bool IpNet::Contains(const IpAddr& ip) const {
  // Without this, "::/0" would take in every IPv4 address too, as zero bits always agree.
  if (addr.Is4() != ip.Is4()) return false;
  return SamePrefix(addr, ip, prefix);
}

std::optional<IpNet> ParseCidr(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  bool v4 = false;
  auto ip = ParseIpFamily(s.substr(0, slash), &v4);
  if (!ip) return std::nullopt;
  const std::string_view len = s.substr(slash + 1);
  const int max_bits = v4 ? 32 : 128;
  if (len.empty()) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    // Checked after each digit, so a long run of digits is rejected before bits can overflow.
    if (bits > max_bits) return std::nullopt;
  }
  IpNet net;
  // An IPv4 length counts from byte 12, so the 96 bits of the mapped prefix are added: /8 becomes
  // 104.
  net.prefix = v4 ? bits + 96 : bits;
  // Clear the host bits so that 10.1.2.3/8 names the network 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    const int keep = net.prefix - i * 8;
    uint8_t mask = 0;
    if (keep >= 8) {
      mask = 0xff;
    } else if (keep > 0) {
      mask = static_cast<uint8_t>(0xff << (8 - keep));
    }
    net.addr.bytes[i] = ip->bytes[i] & mask;
  }
  return net;
}

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

// Adds to the lists already held, so repeated calls accumulate.
void PerHost::AddFromString(std::string_view s) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view item =
        StripAsciiWhitespace(s.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;

    // A slash settles that the item is a network; one that does not parse is dropped and never
    // becomes a host name.
    if (item.find('/') != std::string_view::npos) {
      if (auto net = ParseCidr(item)) bypass_networks_.push_back(*net);
      continue;
    }
    if (auto ip = ParseIp(item)) {
      bypass_ips_.push_back(*ip);
      continue;
    }
    if (item.starts_with("*.")) {
      std::string zone(item.substr(1));
      // "*.corp.example." is stored as ".corp.example". If the item was just "*.", this empties
      // the zone and the next line puts the dot back.
      if (zone.ends_with('.')) zone.pop_back();
      if (!zone.starts_with('.')) zone = "." + zone;
      bypass_zones_.push_back(std::move(zone));
      continue;
    }
    if (item.ends_with('.')) item.remove_suffix(1);
    bypass_hosts_.emplace_back(item);
  }
}

// Returns a reference to a member, valid only as long as this PerHost.
const std::shared_ptr<Dialer>& PerHost::DialerForRequest(
    std::string_view host) const {
  if (auto ip = ParseIp(host)) {
    for (const IpNet& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const IpAddr& bypass_ip : bypass_ips_) {
      if (bypass_ip == *ip) return bypass_;
    }
    // A literal address ends here and is never compared with zones or host names.
    return def_;
  }
  for (const std::string& zone : bypass_zones_) {
    if (host.ends_with(zone)) return bypass_;
    // The zone .example.com also covers example.com itself.
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const std::string& bypass_host : bypass_hosts_) {
    if (host == bypass_host) return bypass_;
  }
  return def_;
}

Result<ConnPtr> PerHost::Dial(std::string_view network,
                              std::string_view address, Deadline deadline) {
  auto hp = SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  // Only the host decides the route; the port plays no part, and the chosen dialer gets the
  // address unchanged.
  return DialerForRequest(hp->first)->Dial(network, address, deadline);
}

}  // namespace ox::net
