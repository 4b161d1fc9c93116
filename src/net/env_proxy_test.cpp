/*
 * Tests the SOCKS dialer and the HTTP proxy choice taken from the environment, without opening a
 * connection. Most tests walk a table of cases and reduce each result to a short string, through
 * Describe for dialers and Choose for proxy functions, so that a mismatch prints readably. Tests
 * that read variables use EnvFixture, because the environment is shared by the whole process. The
 * others hand an HttpProxyConfig straight to MakeProxyFunc.
 */
#include "net/env_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/per_host.h"
#include "net/socks5.h"
#include "net/url.h"
#include "support/proxy_env.h"
#include "support/scoped_env.h"

namespace ox::net {
namespace {

// Clears every variable the proxy rules read, sets the given ones, and puts
// the environment back as it was afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyVariables(env_);
  }
  // SetUp runs once per test, not once per table row, so a test that loops over environments calls
  // this to drop what the previous row set.
  static void ClearAll() {
    for (const char* name : testsupport::kProxyVariables) unsetenv(name);
  }
  // Adds to what is already set: names not given keep their values, and an empty string sets the
  // variable to empty and does not remove it.
  void Set(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }

  // Stands for the direct dialer. The tests only compare its pointer, and a dial that did reach it
  // would return an error and touch no network. The using-declaration keeps the other Dial
  // overloads of the base visible, which the override would hide.
  class Unused : public Dialer {
    using Dialer::Dial;
    Result<ConnPtr> Dial(std::string_view, std::string_view,
                         Deadline) override {
      return Unexpected(Error("not for dialling"));
    }
  };
  const std::shared_ptr<Dialer> direct_ = std::make_shared<Unused>();

 private:
  // gtest builds a new fixture object for each test, so this one is destroyed, and the variables
  // put back, before the next test starts.
  testsupport::ScopedEnv env_;
};

using FromEnvironmentTest = EnvFixture;

// The SOCKS5 proxy address behind a dialer, or "direct" / "other".
std::string Describe(const std::shared_ptr<Dialer>& d,
                     const std::shared_ptr<Dialer>& direct) {
  // Compares identity, not type: the fallback has to be the very dialer that was passed in.
  if (d == direct) return "direct";
  if (auto* s = dynamic_cast<Socks5*>(d.get())) {
    // Also checks that the proxy itself is reached through the direct dialer. EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(s->Forward(), direct);
    return "socks5 " + s->User() + "@" + s->Addr();
  }
  if (auto* p = dynamic_cast<PerHost*>(d.get())) {
    EXPECT_EQ(p->Bypass(), direct);
    // Recurses into the wrapped dialer, so "sp:1" with an exclusion list reads "per-host socks5
    // @sp:1". Nothing stands before the "@" when there is no user.
    return "per-host " + Describe(p->Def(), direct);
  }
  return "other";
}

TEST_F(FromEnvironmentTest, ChoosesTheFirstUsableVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Rows cover the default port (a bare "proxy.example" gets 1080), the order of the variables,
  // and values that are passed over: an http proxy, port 0, port 99999 and a bad escape. The last
  // two rows show that either spelling of the exclusion variable brings in the PerHost wrapper.
  for (const Case& c : std::vector<Case>{
           {{}, "direct"},
           {{{"SOCKS_SERVER", "127.0.0.1:1081"}}, "socks5 @127.0.0.1:1081"},
           {{{"SOCKS_SERVER", "proxy.example"}}, "socks5 @proxy.example:1080"},
           {{{"SOCKS_SERVER", "socks5://u:pw@p:1"}}, "socks5 u@p:1"},
           {{{"ALL_PROXY", "http://web-proxy:3128"}}, "direct"},
           {{{"ALL_PROXY", "http://web-proxy:3128"}, {"all_proxy", "lp:2"}},
            "socks5 @lp:2"},
           {{{"SOCKS_SERVER", "sp:1"}, {"ALL_PROXY", "ap:2"}}, "socks5 @sp:1"},
           // A variable that cannot be used counts as unset.
           {{{"SOCKS_SERVER", "sp:0"}, {"ALL_PROXY", "ap:2"}}, "socks5 @ap:2"},
           {{{"SOCKS_SERVER", "socks5://sp:99999"}}, "direct"},
           {{{"SOCKS_SERVER", "socks5://%zz"}}, "direct"},
           {{{"SOCKS_SERVER", "sp:1"}, {"NO_PROXY", "localhost"}},
            "per-host socks5 @sp:1"},
           {{{"SOCKS_SERVER", "sp:1"}, {"no_proxy", "localhost"}},
            "per-host socks5 @sp:1"},
       }) {
    ClearAll();
    Set(c.env);
    std::string desc;
    // Names the row in the failure message, as all rows share one EXPECT line.
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(Describe(FromEnvironment(direct_), direct_), c.want) << desc;
  }
}

TEST_F(FromEnvironmentTest, NoProxyListDecidesPerDestination) {
  // The uneven spaces check that items are trimmed. Both spellings are set to show that NO_PROXY
  // replaces no_proxy and is not merged with it.
  Set({{"ALL_PROXY", "socks5://sp:1080"},
       {"NO_PROXY", "localhost, 10.0.0.0/8 ,*.corp.example,192.168.1.5"},
       {"no_proxy", "ignored.example"}});
  auto d = FromEnvironment(direct_);
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  // ASSERT stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(per_host, nullptr);
  // "corp.example" is bypassed by "*.corp.example" in PerHost, whereas MakeProxyFunc would still
  // proxy it; compare the "*.z.com" rows in NoProxyList.
  for (const char* host : {"10.2.3.4", "192.168.1.5", "a.corp.example",
                           "corp.example", "localhost"}) {
    EXPECT_EQ(per_host->DialerForRequest(host), direct_) << host;
  }
  for (const char* host : {"11.0.0.1", "ignored.example"}) {
    EXPECT_EQ(per_host->DialerForRequest(host), per_host->Def()) << host;
  }
  // The overload for one variable gives null for an unset name, where the other would fall back to
  // the direct dialer.
  EXPECT_EQ(FromEnvironment("SOCKS_SERVER", direct_), nullptr);
}

using EnvProxyFuncTest = EnvFixture;

// The proxy chosen for a target, "" for none, or "error: ...".
std::string Choose(const ProxyFunc& f, const std::string& target) {
  auto url = ParseUrl(target);
  // Marks a mistake in the test's own target, so that it cannot pass for an answer from the proxy
  // function.
  if (!url) return "bad target: " + url.error().Message();
  auto proxy = f(*url);
  // The outer result tells failure from success; the optional inside it, read on the next line,
  // tells a proxy from none.
  if (!proxy) return "error: " + proxy.error().Message();
  return *proxy ? (*proxy)->String() : "";
}

// Plain TEST is enough, because MakeProxyFunc works from the config alone and reads no variables.
TEST(ProxyFuncTest, ProxyByTargetScheme) {
  struct Case {
    std::string http, https, target, want;
  };
  // The proxies for the two schemes never stand in for each other: with only one set, a target of
  // the other scheme goes direct. The last row is a link-local address, which is not loopback and
  // so is still proxied.
  for (const Case& c : std::vector<Case>{
           {"http://hp:3128", "http://sp:3129", "https://api.example/v1",
            "http://sp:3129"},
           {"http://hp:3128", "http://sp:3129", "http://api.example/v1",
            "http://hp:3128"},
           {"http://hp:3128", "", "https://api.example/", ""},
           {"", "http://sp:3129", "http://api.example/", ""},
           {"http://hp:3128", "http://sp:3129", "ftp://api.example/", ""},
           // Values without a scheme are http proxies.
           {"hp:3128", "", "http://a.example/", "http://hp:3128"},
           {"10.0.0.1:3128", "", "http://a.example/", "http://10.0.0.1:3128"},
           {"", "https://u:pw@sp", "https://a.example/", "https://u:pw@sp"},
           {"", "socks5://sp:1080", "https://a.example/", "socks5://sp:1080"},
           // Never a proxy for loopback targets.
           {"http://hp:3128", "http://sp:3129", "https://localhost:8443/", ""},
           {"http://hp:3128", "", "http://localhost/", ""},
           {"http://hp:3128", "", "http://127.0.0.1:8080/", ""},
           {"http://hp:3128", "", "http://127.9.9.9/", ""},
           {"http://hp:3128", "", "http://[::1]:8080/", ""},
           {"http://hp:3128", "", "http://169.254.169.254/", "http://hp:3128"},
       }) {
    HttpProxyConfig config{c.http, c.https, "", false};
    EXPECT_EQ(Choose(MakeProxyFunc(config), c.target), c.want)
        << c.http << " | " << c.https << " | " << c.target;
  }
}

TEST(ProxyFuncTest, NoProxyList) {
  struct Case {
    std::string no_proxy, target;
    bool proxied;
  };
  for (const Case& c : std::vector<Case>{
           {"foo.com", "https://foo.com/", false},
           {"foo.com", "https://bar.foo.com/", false},
           {"foo.com", "https://xfoo.com/", true},
           {".y.com", "https://x.y.com/", false},
           {".y.com", "https://y.com/", true},
           {"*.z.com", "https://a.z.com/", false},
           {"*.z.com", "https://z.com/", true},
           {"FOO.com", "https://Bar.FOO.com/", false},
           {" a.example , 10.0.0.0/8 ", "https://10.1.2.3/", false},
           {"a.example,10.0.0.0/8", "https://11.0.0.1/", true},
           {"192.168.1.5", "https://192.168.1.5:9000/", false},
           {"192.168.1.5", "https://192.168.1.6/", true},
           // With a port, only that port of the target (443 when none).
           {"192.168.1.6:8443", "https://192.168.1.6:8443/", false},
           {"192.168.1.6:8443", "https://192.168.1.6/", true},
           {"192.168.1.6:443", "https://192.168.1.6/", false},
           {"api.example:8080", "https://api.example:8080/", false},
           {"api.example:8080", "https://api.example/", true},
           {"[2001:db8::1]:443", "https://[2001:db8::1]/", false},
           {"2001:db8::/32", "https://[2001:db8::5]/", false},
           {"2001:db8::/32", "https://[2001:db9::5]/", true},
           {"*", "https://anything.example/", false},
           {"a.example,*", "https://10.0.0.1/", false},
           {":8080", "https://api.example:8080/", true},
       }) {
    HttpProxyConfig config{"", "http://sp:3129", c.no_proxy, false};
    EXPECT_EQ(Choose(MakeProxyFunc(config), c.target),
              c.proxied ? "http://sp:3129" : "")
        << c.no_proxy << " | " << c.target;
  }
}

TEST(ProxyFuncTest, CgiRefusesHttpProxy) {
  // Both proxies are set, to show that the CGI flag blocks the http one and leaves the https one
  // in use.
  HttpProxyConfig config{"http://hp:3128", "http://sp:3129", "", true};
  auto f = MakeProxyFunc(config);
  EXPECT_EQ(Choose(f, "http://api.example/"),
            "error: refusing to use HTTP_PROXY value in CGI environment; see "
            "golang.org/s/cgihttpproxy");
  EXPECT_EQ(Choose(f, "https://api.example/"), "http://sp:3129");
  // The refusal comes before the exclusions are looked at.
  EXPECT_EQ(Choose(f, "http://localhost/"),
            "error: refusing to use HTTP_PROXY value in CGI environment; see "
            "golang.org/s/cgihttpproxy");
}

TEST_F(EnvProxyFuncTest, ReadsUpperCaseThenLowerCaseOnce) {
  Set({{"HTTPS_PROXY", "http://upper:1"},
       {"https_proxy", "http://lower:1"},
       {"http_proxy", "http://lower-http:2"},
       {"no_proxy", "skip.example"}});
  // Reads the environment now; f is called again after the variables change, to prove that it
  // holds its own copy.
  auto f = EnvironmentProxyFunc();
  EXPECT_EQ(Choose(f, "https://a.example/"), "http://upper:1");
  EXPECT_EQ(Choose(f, "http://a.example/"), "http://lower-http:2");
  EXPECT_EQ(Choose(f, "https://skip.example/"), "");

  // An empty upper-case variable counts as unset.
  Set({{"HTTPS_PROXY", ""}, {"NO_PROXY", "a.example"}});
  // HTTPS_PROXY is now empty, so https_proxy supplies the proxy, while NO_PROXY takes over from
  // no_proxy and excludes a.example.
  auto g = EnvironmentProxyFunc();
  EXPECT_EQ(Choose(g, "https://b.example/"), "http://lower:1");
  EXPECT_EQ(Choose(g, "https://a.example/"), "");
  // The first function keeps what it read.
  EXPECT_EQ(Choose(f, "https://a.example/"), "http://upper:1");

  // The http proxy still comes from the lower-case http_proxy set at the top, so the refusal
  // covers that spelling too.
  Set({{"REQUEST_METHOD", "GET"}});
  EXPECT_TRUE(HttpProxyConfigFromEnvironment().cgi);
  EXPECT_TRUE(Choose(EnvironmentProxyFunc(), "http://a.example/")
                  .starts_with("error: refusing to use HTTP_PROXY"));
}

}  // namespace
}  // namespace ox::net
