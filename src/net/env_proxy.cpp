/*
 * Turns the proxy environment variables into either a dialer or a function that picks an HTTP
 * proxy for each target. For the dialer, the first variable that yields a SOCKS proxy wins, and
 * its exclusions are left to PerHost. For the function, an EnvProxy parses the settings once, and
 * each call then checks the target scheme, the CGI refusal and the exclusions, in that order. The
 * two paths read the exclusion list by different rules: only EnvProxy takes ports, and only
 * PerHost lets "*.x" cover x itself.
 */
#include "net/env_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/strings.h"
#include "net/per_host.h"
#include "net/socks5.h"
#include "net/url.h"

namespace ox::net {

namespace {

std::string GetEnv(const char* name) {
  // getenv gives null for an unset variable, and a std::string may not be built from null. Unset
  // and empty therefore look the same to callers.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the variables that is set and not empty.
std::string GetEnvAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = GetEnv(name);
    if (!v.empty()) return v;
  }
  return {};
}

// A proxy value: a full http, https or socks5 URI, or anything that reads
// as one with "http://" put in front ("proxy.example:3128").
std::optional<Url> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto url = ParseUrl(value);
  // By URI syntax "hp:3128" can be read as scheme "hp", so a successful parse alone does not show
  // that a scheme was written. Any scheme outside these three leads to the second attempt.
  if (!url || (url->scheme != "http" && url->scheme != "https" &&
               url->scheme != "socks5")) {
    if (auto with_scheme = ParseUrl("http://" + value)) return *with_scheme;
  }
  if (!url) return std::nullopt;
  return *url;
}

// One item of the exclusion list.
struct MatchAll {};
// Has no port because an item is tried as a CIDR prefix before a port is split off; it covers
// every port of the network.
struct MatchNet {
  IpNet net;
};
struct MatchIp {
  IpAddr ip;
  std::string port;  // "" for any port
};
struct MatchDomain {
  // The leading dot makes a suffix test stop at a label boundary: ".foo.com" ends "bar.foo.com"
  // but not "xfoo.com".
  std::string suffix;  // begins with "."
  std::string port;    // "" for any port
  bool match_host;     // the name itself matches too, not only subdomains
};

class EnvProxy {
 public:
  // A proxy value that gives no URL is no error here: its scheme is simply left without a proxy.
  explicit EnvProxy(const HttpProxyConfig& config) : cgi_(config.cgi) {
    http_proxy_ = ParseProxy(config.http_proxy);
    https_proxy_ = ParseProxy(config.https_proxy);
    ParseNoProxy(config.no_proxy);
  }

  // There are three outcomes: an error, an empty optional for a direct connection, or the URL of
  // the proxy.
  Result<std::optional<Url>> ProxyFor(const Url& target) const {
    const std::optional<Url>* proxy = nullptr;
    if (target.scheme == "https") {
      proxy = &https_proxy_;
    } else if (target.scheme == "http") {
      proxy = &http_proxy_;
      // A CGI request can set HTTP_PROXY through a "Proxy:" header, so the
      // variable cannot be trusted there.
      if (proxy->has_value() && cgi_) {
        return Unexpected(
            Error("refusing to use HTTP_PROXY value in CGI environment; see "
                  "golang.org/s/cgihttpproxy"));
      }
    }
    if (proxy == nullptr || !proxy->has_value()) return std::nullopt;
    if (!UseProxy(target)) return std::nullopt;
    return *proxy;
  }

 private:
  void ParseNoProxy(std::string_view no_proxy) {
    size_t start = 0;
    // With "<=" the empty item after a trailing comma is still visited and skipped. For "a," the
    // passes start at 0 and 2, and the next start, 3, is past the size of 2.
    while (start <= no_proxy.size()) {
      size_t comma = no_proxy.find(',', start);
      if (comma == std::string_view::npos) comma = no_proxy.size();
      const std::string item = AsciiStrToLower(
          StripAsciiWhitespace(no_proxy.substr(start, comma - start)));
      start = comma + 1;
      if (item.empty()) continue;

      // Replaces whatever was gathered before and stops reading, since no further item could
      // change the outcome.
      if (item == "*") {
        ip_matchers_ = {MatchAll{}};
        domain_matchers_ = {MatchAll{}};
        return;
      }
      // Must come before the port split, because an IPv6 prefix such as "2001:db8::/32" has colons
      // of its own.
      if (auto net = ParseCidr(item)) {
        ip_matchers_.push_back(MatchNet{*net});
        continue;
      }
      std::string host, port;
      if (auto hp = SplitHostPort(item)) {
        host = std::move(hp->first);
        port = std::move(hp->second);
        // ":8080" names no host and is dropped; it does not exclude that port on all hosts.
        if (host.empty()) continue;
        // ParseIp takes an IPv6 address only without brackets, so a pair still around the host is
        // removed.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
          host = host.substr(1, host.size() - 2);
        }
      } else {
        host = item;
      }
      if (auto ip = ParseIp(host)) {
        ip_matchers_.push_back(MatchIp{*ip, port});
        continue;
      }
      // Removing the brackets from "[]" leaves an empty string, on which front() below would be
      // undefined.
      if (host.empty()) continue;
      // "*.z.com" becomes ".z.com" and keeps match_host false, so z.com itself stays proxied.
      // "foo.com" becomes ".foo.com" with match_host true.
      if (host.starts_with("*.")) host.erase(0, 1);
      bool match_host = false;
      if (host.front() != '.') {
        match_host = true;
        host = "." + host;
      }
      domain_matchers_.push_back(MatchDomain{host, port, match_host});
    }
  }

  // Whether a target is proxied at all, by the exclusions.
  bool UseProxy(const Url& target) const {
    std::string port = target.Port();
    if (port.empty()) {
      if (target.scheme == "http") {
        port = "80";
      } else if (target.scheme == "https") {
        port = "443";
      } else if (target.scheme == "socks5") {
        port = "1080";
      }
    }
    // The host goes through the same join and split as any address, so a
    // host that cannot be one is never proxied.
    auto hp = SplitHostPort(JoinHostPort(target.Hostname(), port));
    if (!hp) return false;
    const std::string& host = hp->first;
    if (host == "localhost") return false;
    const std::optional<IpAddr> ip = ParseIp(host);
    if (ip && ip->IsLoopback()) return false;

    const std::string name = AsciiStrToLower(StripAsciiWhitespace(host));
    // Address items apply only when the host is a literal address; no name is resolved here. The
    // domain items below are tried for both kinds of host, as text.
    if (ip) {
      for (const auto& m : ip_matchers_) {
        if (Matches(m, name, hp->second, ip)) return false;
      }
    }
    for (const auto& m : domain_matchers_) {
      if (Matches(m, name, hp->second, ip)) return false;
    }
    return true;
  }

  using Matcher = std::variant<MatchAll, MatchNet, MatchIp, MatchDomain>;

  // Expects a host already in lower case, as the stored suffixes are. Address and network items
  // cannot match when ip is empty.
  static bool Matches(const Matcher& m, const std::string& host,
                      const std::string& port,
                      const std::optional<IpAddr>& ip) {
    if (std::holds_alternative<MatchAll>(m)) return true;
    if (const auto* n = std::get_if<MatchNet>(&m)) {
      return ip && n->net.Contains(*ip);
    }
    if (const auto* a = std::get_if<MatchIp>(&m)) {
      return ip && a->ip == *ip && (a->port.empty() || a->port == port);
    }
    const auto& d = std::get<MatchDomain>(m);
    // For ".foo.com" the first test takes "bar.foo.com"; the second drops the dot and takes
    // "foo.com" if match_host is set.
    if (host.ends_with(d.suffix) ||
        (d.match_host &&
         std::string_view(host) == std::string_view(d.suffix).substr(1))) {
      return d.port.empty() || d.port == port;
    }
    return false;
  }

  const bool cgi_;
  std::optional<Url> http_proxy_;
  std::optional<Url> https_proxy_;
  std::vector<Matcher> ip_matchers_;
  std::vector<Matcher> domain_matchers_;
};

}  // namespace

std::shared_ptr<Dialer> FromEnvironment(std::string_view name,
                                        const std::shared_ptr<Dialer>& direct) {
  // A string_view need not end in a NUL, which getenv requires, hence the copy.
  std::string value = GetEnv(std::string(name).c_str());
  if (value.empty()) return nullptr;
  if (value.find("://") == std::string::npos) value.insert(0, "socks://");
  auto url = ParseUrl(value);
  if (!url) return nullptr;
  auto proxy = FromURL(*url, direct);
  // Null tells the other overload to go on to the next variable.
  if (!proxy) return nullptr;

  std::string no_proxy = GetEnvAny({"NO_PROXY", "no_proxy"});
  // Without exclusions the proxy is returned unwrapped, and localhost gets no exemption here as it
  // does in UseProxy.
  if (no_proxy.empty()) return *proxy;
  auto per_host = std::make_shared<PerHost>(*proxy, direct);
  per_host->AddFromString(no_proxy);
  return per_host;
}

std::shared_ptr<Dialer> FromEnvironment(std::shared_ptr<Dialer> direct) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto dialer = FromEnvironment(name, direct)) return dialer;
  }
  return direct;
}

HttpProxyConfig HttpProxyConfigFromEnvironment() {
  HttpProxyConfig config;
  config.http_proxy = GetEnvAny({"HTTP_PROXY", "http_proxy"});
  config.https_proxy = GetEnvAny({"HTTPS_PROXY", "https_proxy"});
  config.no_proxy = GetEnvAny({"NO_PROXY", "no_proxy"});
  // A CGI server sets REQUEST_METHOD for the programs it runs, so its presence marks that setting.
  config.cgi = !GetEnv("REQUEST_METHOD").empty();
  return config;
}

ProxyFunc MakeProxyFunc(const HttpProxyConfig& config) {
  // Copies of the returned function share this one parsed object, which is const and lives as long
  // as the last copy.
  auto proxy = std::make_shared<const EnvProxy>(config);
  return [proxy](const Url& target) { return proxy->ProxyFor(target); };
}

ProxyFunc EnvironmentProxyFunc() {
  return MakeProxyFunc(HttpProxyConfigFromEnvironment());
}

}  // namespace ox::net
