#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ox::net {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::string path;
  std::string raw_query;
  std::string fragment;
  std::string string;  // String()
  std::string redacted;
};

TEST(ParseUrlTest, Table) {
  const ParseCase cases[] = {
      {"http://www.example.com",
       "http",
       {},
       {},
       "www.example.com",
       "",
       "",
       "",
       "http://www.example.com",
       "http://www.example.com"},
      {"HTTPS://Example.com/a%20b?q=1&r=a+b#frag%21",
       "https",
       {},
       {},
       "Example.com",
       "/a b",
       "q=1&r=a+b",
       "frag!",
       "https://Example.com/a%20b?q=1&r=a+b#frag!",
       "https://Example.com/a%20b?q=1&r=a+b#frag!"},
      {"socks5://us%40er:p%3As%20s@proxy:1080", "socks5", "us@er", "p:s s",
       "proxy:1080", "", "", "", "socks5://us%40er:p%3As%20s@proxy:1080",
       "socks5://us%40er:xxxxx@proxy:1080"},
      {"http://user@host/",
       "http",
       "user",
       {},
       "host",
       "/",
       "",
       "",
       "http://user@host/",
       "http://user@host/"},
      {"http://user:@host", "http", "user", "", "host", "", "", "",
       "http://user:@host", "http://user:xxxxx@host"},
      {"http://[::1]:8080/x",
       "http",
       {},
       {},
       "[::1]:8080",
       "/x",
       "",
       "",
       "http://[::1]:8080/x",
       "http://[::1]:8080/x"},
      {"http://[fe80::1%25en0]:80/",
       "http",
       {},
       {},
       "[fe80::1%en0]:80",
       "/",
       "",
       "",
       "http://[fe80::1%25en0]:80/",
       "http://[fe80::1%25en0]:80/"},
      {"mailto:someone@example.com",
       "mailto",
       {},
       {},
       "",
       "",
       "",
       "",
       "mailto:someone@example.com",
       "mailto:someone@example.com"},
      {"/v2/hosts?multi=true",
       "",
       {},
       {},
       "",
       "/v2/hosts",
       "multi=true",
       "",
       "/v2/hosts?multi=true",
       "/v2/hosts?multi=true"},
      {"http://a/b%2Fc",
       "http",
       {},
       {},
       "a",
       "/b/c",
       "",
       "",
       "http://a/b%2Fc",
       "http://a/b%2Fc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.string);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
}

TEST(ParseUrlTest, HostPartsAndRequestUri) {
  auto v6 = ParseUrl("https://[2001:db8::1]:8443/p?q");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "2001:db8::1");
  EXPECT_EQ(v6->Port(), "8443");
  EXPECT_EQ(v6->RequestURI(), "/p?q");

  auto bare = ParseUrl("https://api.example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Hostname(), "api.example.com");
  EXPECT_EQ(bare->Port(), "");
  EXPECT_EQ(bare->RequestURI(), "/");

  // The escaped form as written is what goes on the wire.
  auto slash = ParseUrl("http://a/b%2Fc?x=%20");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->raw_path, "/b%2Fc");
  EXPECT_EQ(slash->RequestURI(), "/b%2Fc?x=%20");
}

TEST(ParseUrlTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://host:port",
       R"(parse "http://host:port": invalid port ":port" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b",
       R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://%zz", R"(parse "http://%zz": invalid URL escape "%zz")"},
      {"http://a\nb",
       R"(parse "http://a\nb": net/url: invalid control character in URL)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://a b.com/",
       R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%G0", R"(parse "http://x/%G0": invalid URL escape "%G0")"},
      // A text with an "@" may hold a password: it is quoted as the
      // listings show a text that does not parse, and the reason quotes
      // none of it (a "/" or "?" in the password ends the host early, so
      // the "port" would be a piece of the password).
      {"http://user:pa ss@host",
       R"(parse "<redacted>": net/url: invalid userinfo)"},
      {"http://u:secret@host:x/",
       R"(parse "<redacted>": invalid port after host)"},
      {"http://user:pa/ss-SECRET1@127.0.0.1:3128",
       R"(parse "<redacted>": invalid port after host)"},
      {"http://user:pa?ss-SECRET1@127.0.0.1:3128",
       R"(parse "<redacted>": invalid port after host)"},
      {"http://user:pa%zzSECRET1@127.0.0.1:3128",
       R"(parse "<redacted>": invalid URL escape)"},
      {"http://user:pa#ss-SECRET1@127.0.0.1:3128",
       R"(parse "<redacted>": invalid port after host)"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseUrl(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Message(), want);
  }
}

// Only a password changes; every other byte is shown as written, not as the
// parser would write the URL again.
TEST(RedactUrlTextTest, ShowsTextAsGiven) {
  for (const char* text :
       {"HTTP://Host:3128", "Socks5://h:1080", "http://h:3128/?",
        "http://h:3128/a b", "http://h:3128/%7e", "socks5://user@h:1080", ""}) {
    EXPECT_EQ(RedactUrlText(text), text);
  }
  const std::pair<std::string, std::string> masked[] = {
      {"HTTP://Us%65r:p%40ss@Host:3128/?", "HTTP://Us%65r:xxxxx@Host:3128/?"},
      {"Socks5://u:@h:1080", "Socks5://u:xxxxx@h:1080"},
      {"http://u:p:q@[::1]:3128/a b#x@y", "http://u:xxxxx@[::1]:3128/a b#x@y"},
  };
  for (const auto& [text, want] : masked) EXPECT_EQ(RedactUrlText(text), want);
}

TEST(RedactUrlTextTest, HidesPasswordsOnly) {
  EXPECT_EQ(RedactUrlText("http://u:secret@proxy:3128"),
            "http://u:xxxxx@proxy:3128");
  EXPECT_EQ(RedactUrlText("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(RedactUrlText("::bad"), "::bad");
  EXPECT_EQ(RedactUrlText("1a: u:secret@x"), "<redacted>");
  // Without a scheme the user information reads as scheme and opaque part;
  // the password is hidden all the same.
  EXPECT_EQ(RedactUrlText("u:secret@proxy:3128"), "u:xxxxx@proxy:3128");
  EXPECT_EQ(RedactUrlText("u:secret@proxy:3128/x@y"), "u:xxxxx@proxy:3128/x@y");
  EXPECT_EQ(RedactUrlText("user@proxy:3128"), "<redacted>");
  // An "@" after a "/", "?" or "#" may end a password holding them: the
  // text parses, but with the password in its path, query or fragment.
  for (const char* text :
       {"http://user:/ss-hunter2@127.0.0.1:3128",
        "http://user:12/ss-hunter2@127.0.0.1:3128",
        "http://user:?ss-hunter2@127.0.0.1:3128",
        "http://user:#ss-hunter2@127.0.0.1:3128", "http://proxy:3128/a@b"}) {
    EXPECT_EQ(RedactUrlText(text), "<redacted>") << text;
  }
}

TEST(QueryTest, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xc3\xa9~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(QueryUnescape("a+b%41%c3%A9").value(), "a bA\xc3\xa9");
  EXPECT_EQ(QueryUnescape("%zz").error().Message(),
            R"(invalid URL escape "%zz")");
  EXPECT_EQ(QueryUnescape("ab%4").error().Message(),
            R"(invalid URL escape "%4")");
  EXPECT_EQ(EncodeQuery({{"type", "docdb"}, {"a b", "x&y"}}),
            "type=docdb&a+b=x%26y");
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":8080", "", "8080", ""},
      {"[fe80::1%en0]:1", "fe80::1%en0", "1", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"", "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

}  // namespace
}  // namespace ox::net
