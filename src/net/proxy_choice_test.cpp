#include "net/proxy_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/env_proxy.h"
#include "net/per_host.h"
#include "net/socks5.h"
#include "net/url.h"
#include "support/proxy_env.h"
#include "support/real_peer.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"

namespace ox::net {
namespace {

using testing::Ok;
using testing::SeenRequest;
using testing::TestServer;

// The proxy variables, cleared for each test and restored after it.
class ProxyChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    testsupport::ClearProxyVariables(*env_);
  }

  // The proxy `choice` gives for `target`, "" for a direct connection.
  static std::string ProxyFor(const TransportChoice& choice,
                              const std::string& target) {
    if (!choice.proxy) return "";
    auto p = choice.proxy(ParseUrl(target).value());
    if (!p) return "error: " + p.error().Message();
    return *p ? (*p)->String() : "";
  }

  static Request Get(const std::string& url) {
    Request r;
    r.method = "GET";
    r.url = ParseUrl(url).value();
    return r;
  }

  // The network `proxy_uri` and the flags make; the test ends on an error.
  static Network MustNetwork(std::string_view proxy_uri,
                             bool override_os_certs = false,
                             bool skip_certs = false) {
    auto network = NewNetwork(proxy_uri, override_os_certs, skip_certs);
    EXPECT_TRUE(network) << network.error().Message();
    return network ? std::move(*network) : Network{};
  }

  std::optional<testsupport::ScopedEnv> env_;
  const std::shared_ptr<Dialer> direct_ =
      std::make_shared<TimeoutCapableDialer>();
};

TEST_F(ProxyChoiceTest, HttpProxyForEveryTargetButLinkLocal) {
  struct Case {
    std::string proxy_uri, target, want;
  };
  const std::string p = "http://u:p@127.0.0.1:3128";
  const std::string ps = "https://proxy.example:8443";
  const std::vector<Case> cases = {
      {"", "https://api.example.com/v2", ""},
      {p, "https://api.example.com/v2", p},
      {p, "http://10.1.2.3/", p},
      {p, "http://127.0.0.1:8080/", p},
      {p, "http://169.254.169.254/latest/meta-data/", ""},
      {p, "http://169.254.170.2:80/v2/credentials", ""},
      {p, "http://169.2540.1.1/", p},
      {ps, "https://api.example.com/v2", ps},
      {ps, "http://169.254.169.254/latest/api/token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_uri + " " + c.target);
    auto choice = ChooseProxy(c.proxy_uri, direct_);
    ASSERT_TRUE(choice) << choice.error().Message();
    EXPECT_EQ(choice->dialer, nullptr);
    EXPECT_EQ(ProxyFor(*choice, c.target), c.want);
  }
}

TEST_F(ProxyChoiceTest, SocksProxyBecomesTheDialer) {
  struct Case {
    std::string proxy_uri, addr, user, password;
  };
  for (const auto& c :
       {Case{"socks5://u:p%40ss@127.0.0.1:1081", "127.0.0.1:1081", "u", "p@ss"},
        Case{"SOCKS://proxy.example", "proxy.example:1080", "", ""}}) {
    SCOPED_TRACE(c.proxy_uri);
    auto choice = ChooseProxy(c.proxy_uri, direct_);
    ASSERT_TRUE(choice) << choice.error().Message();
    EXPECT_FALSE(choice->proxy);
    auto* s = dynamic_cast<Socks5*>(choice->dialer.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
    EXPECT_EQ(s->User(), c.user);
    EXPECT_EQ(s->Password(), c.password);
    EXPECT_EQ(s->Forward(), direct_);
  }
}

TEST_F(ProxyChoiceTest, AutoTakesTheEnvironment) {
  // Nothing set: the HTTP rules apply, and name no proxy.
  auto none = ChooseProxy("auto", direct_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dialer, nullptr);
  EXPECT_EQ(ProxyFor(*none, "https://api.example.com/"), "");

  ::setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);
  auto https = ChooseProxy("auto", direct_);
  ASSERT_TRUE(https);
  EXPECT_EQ(https->dialer, nullptr);
  EXPECT_EQ(ProxyFor(*https, "https://api.example.com/v2"),
            "http://127.0.0.1:3128");
  EXPECT_EQ(ProxyFor(*https, "http://api.example.com/v2"), "");
  EXPECT_EQ(ProxyFor(*https, "https://127.0.0.1:8443/"), "");  // loopback

  // A SOCKS proxy in the environment takes over every connection.
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1081", 1);
  auto socks = ChooseProxy("auto", direct_);
  ASSERT_TRUE(socks);
  EXPECT_FALSE(socks->proxy);
  EXPECT_NE(dynamic_cast<Socks5*>(socks->dialer.get()), nullptr);

  ::setenv("NO_PROXY", "10.0.0.0/8", 1);
  auto per_host = ChooseProxy("auto", direct_);
  ASSERT_TRUE(per_host);
  EXPECT_NE(dynamic_cast<PerHost*>(per_host->dialer.get()), nullptr);

  // Only the exact word means the environment.
  EXPECT_FALSE(ChooseProxy("AUTO", direct_));
}

TEST_F(ProxyChoiceTest, BadProxyBuildsNoNetworkAndHidesThePassword) {
  struct Case {
    std::string proxy_uri, want;
  };
  const std::vector<Case> cases = {
      {"ftp://x", "unknown scheme ftp"},
      {"gopher://alice:hunter2@proxy.example", "unknown scheme gopher"},
      {"http://alice:hunter2@proxy.example:80x",
       R"(parse "<redacted>": invalid port after host)"},
      // A "/" in the password ends the host early: the password would be
      // the "port".
      {"http://alice:hun/ter2@127.0.0.1:3128",
       R"(parse "<redacted>": invalid port after host)"},
      {"socks5://alice:hunter2@127.0.0.1:0",
       "proxy: invalid port in 127.0.0.1:0"},
      {"socks5:///nohost", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_uri);
    auto network = NewNetwork(c.proxy_uri, true, true);
    ASSERT_FALSE(network);
    const Error& err = network.error();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Message().find("hunter2"), std::string::npos);
    EXPECT_EQ(err.Message().find("hun"), std::string::npos);
  }
  auto network = NewNetwork("http://127.0.0.1:3128", false, false);
  ASSERT_TRUE(network);
  EXPECT_NE(network->transport, nullptr);
  EXPECT_NE(network->direct_dialer, nullptr);
  EXPECT_TRUE(network->proxy.proxy);
}

TEST_F(ProxyChoiceTest, CertificateFlagsReachTheTransport) {
  TestServer server([](const SeenRequest&) { return Ok("secure"); },
                    {.tls = true});
  struct Case {
    bool override_os_certs, skip_certs, accepted;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, false},
                        Case{false, true, true}, Case{true, true, true}}) {
    SCOPED_TRACE(
        fmt::format("override {} skip {}", c.override_os_certs, c.skip_certs));
    Network network = MustNetwork("", c.override_os_certs, c.skip_certs);
    ASSERT_TRUE(network.transport);
    auto res = network.transport->RoundTrip(Get(server.Url("/")));
    EXPECT_EQ(res.has_value(), c.accepted)
        << (res ? res->status : res.error().Message());
  }
}

TEST_F(ProxyChoiceTest, AutoWithSocksEnvironmentEndToEnd) {
  int port = 0;
  auto proc = testing::StartMicrosocks("carol", "pw", &port);
  if (!proc) OX_MISSING_PEER("microsocks not installed");
  TestServer server([](const SeenRequest& r) { return Ok(r.target); });

  ::setenv("ALL_PROXY",
           fmt::format("socks5://carol:pw@127.0.0.1:{}", port).c_str(), 1);
  Network through = MustNetwork("auto");
  ASSERT_TRUE(through.transport);
  auto res = through.transport->RoundTrip(Get(server.Url("/through")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "/through");

  ::setenv("ALL_PROXY",
           fmt::format("socks5://carol:wrong@127.0.0.1:{}", port).c_str(), 1);
  Network wrong = MustNetwork("auto");
  ASSERT_TRUE(wrong.transport);
  auto refused = wrong.transport->RoundTrip(Get(server.Url("/refused")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("rejected username/password"),
            std::string::npos);
  EXPECT_EQ(refused.error().Message().find("wrong"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProxyChoiceTest, HttpProxyUriEndToEnd) {
  testsupport::TempDir dir;
  int port = 0;
  auto proc = testing::StartTinyproxy(dir, "alice", "s3cret", &port);
  if (!proc) OX_MISSING_PEER("tinyproxy not installed");
  TestServer server([](const SeenRequest& r) { return Ok(r.target); });

  Network network =
      MustNetwork(fmt::format("http://alice:s3cret@127.0.0.1:{}", port));
  ASSERT_TRUE(network.transport);
  auto res = network.transport->RoundTrip(Get(server.Url("/proxied")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "/proxied");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].Header("via").find("tinyproxy"),
            std::string::npos);
}

// The cloud calls made before NewNetwork use a stock client's settings: the
// proxy variables of the environment, with loopback targets still direct.
TEST_F(ProxyChoiceTest, StockTransportFollowsTheEnvironment) {
  TestServer proxy([](const SeenRequest& r) { return Ok("via " + r.target); });
  TestServer target([](const SeenRequest&) { return Ok("direct"); });
  env_->Set("HTTP_PROXY", "http://" + proxy.HostPort());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://ssm.example.invalid/", "via http://ssm.example.invalid/"},
      {target.Url("/"), "direct"},
  };
  std::shared_ptr<Transport> t = NewStockTransport();
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto res = t->RoundTrip(Get(url));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, want);
  }
}

}  // namespace
}  // namespace ox::net
