#include "net/transport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "log/logger.h"
#include "net/dial.h"
#include "net/socks5.h"
#include "net/url.h"
#include "support/log_capture.h"
#include "support/real_peer.h"
#include "support/test_http_server.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;
using testing::Ok;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

Request Get(const std::string& url) {
  Request r;
  r.method = "GET";
  r.url = ParseUrl(url).value();
  return r;
}

Request Post(const std::string& url, std::string body) {
  Request r = Get(url);
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

using testsupport::LogCapture;

TEST(TransportTest, SequentialRequestsReuseOneConnection) {
  TestServer server([](const SeenRequest& r) { return Ok("n" + r.target); });
  Transport t({});
  for (int i = 0; i < 100; ++i) {
    auto res = t.RoundTrip(Get(server.Url(fmt::format("/r/{}", i))));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, fmt::format("n/r/{}", i));
  }
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(TransportTest, RequestOnTheWire) {
  TestServer server([](const SeenRequest&) { return Ok(""); });
  Transport t({});
  Request post = Post(server.Url("/v2/events?x=a%20b"), "{\"a\":1}");
  post.headers = {{"content-type", "application/json"},
                  {"X-Two", "1"},
                  {"X-Two", "2"},
                  {"Content-Length", "999"}};
  ASSERT_TRUE(t.RoundTrip(post));
  Request empty_put = Get(server.Url("/p"));
  empty_put.method = "PUT";
  ASSERT_TRUE(t.RoundTrip(empty_put));
  ASSERT_TRUE(t.RoundTrip(Get(server.Url(""))));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v2/events?x=a%20b");
  EXPECT_EQ(seen[0].Header("host"), server.HostPort());
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].Header("content-length"), "7");  // ours, not the caller's
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].Header("content-length"), "0");
  EXPECT_EQ(seen[2].target, "/");
  EXPECT_EQ(seen[2].Header("content-length"), "");
}

TEST(TransportTest, ResponseFields) {
  TestServer server([](const SeenRequest&) {
    return Reply{
        "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\n"
        "X-Multi: a\r\nX-Multi: b\r\nContent-Length: 2\r\n\r\n{}"};
  });
  Transport t({});
  auto res = t.RoundTrip(Get(server.Url("/")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status_code, 404);
  EXPECT_EQ(res->status, "404 Not Found");
  EXPECT_EQ(res->proto, "HTTP/1.1");
  EXPECT_EQ(res->content_length, 2);
  EXPECT_EQ(res->body, "{}");
  EXPECT_EQ(res->headers[0].name, "Content-Type");
  EXPECT_EQ(res->headers[0].value, "application/json");
  int multi = 0;
  for (const auto& h : res->headers) multi += h.name == "X-Multi";
  EXPECT_EQ(multi, 2);
}

TEST(TransportTest, ServerClosingIdleConnectionsFailsNoRequest) {
  TestServer server([](const SeenRequest&) { return Ok("ok"); },
                    {.idle_close = 50ms});
  Transport t({});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.RoundTrip(Get(server.Url("/a"))));
    ASSERT_TRUE(t.RoundTrip(Post(server.Url("/b"), "x")));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(t.ConnectionsOpened(), 3u);
}

// The server takes the second request of each connection and drops the
// connection without a word, as a server does that closes an idle
// connection at the moment a request arrives on it.
TEST(TransportTest, DroppedReusedConnectionRetriedOnlyWhenSafe) {
  TestServer server([](const SeenRequest& r) {
    if (r.on_conn == 2) return Reply{"", /*close=*/true};
    return Ok("ok");
  });
  Transport t({});
  ASSERT_TRUE(t.RoundTrip(Get(server.Url("/1"))));
  auto get = t.RoundTrip(Get(server.Url("/2")));
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->body, "ok");
  EXPECT_EQ(t.ConnectionsOpened(), 2u);

  // A POST was written whole, so the server may have acted on it.
  auto post = t.RoundTrip(Post(server.Url("/3"), "body"));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Message(),
            fmt::format("Post \"{}\": EOF", server.Url("/3")));
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(TransportTest, BodyFramings) {
  struct Case {
    std::string name;
    std::string raw;  // the whole answer
    bool server_closes;
    std::string body;
    int64_t content_length;
    bool reused;  // the next request goes over the same connection
  };
  const std::vector<Case> cases = {
      {"chunked empty 200",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       "", -1, true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, "abcde", -1, true},
      {"connection close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\nhi",
       true, "hi", 2, false},
      {"until EOF", "HTTP/1.1 200 OK\r\n\r\nto the end", true, "to the end", -1,
       false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", true,
       "old", 3, false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n"
       "old",
       false, "old", 3, true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, "", 0, true},
      {"204 declaring a length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, "", 0,
       true},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nhi", false,
       "hi", 2, true},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, "hi", 2,
       true},
      {"length beside chunked: chunked wins",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       false, "hi", -1, true},
      {"interim 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 1\r\n\r\nx",
       false, "x", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) {
      return Reply{c.raw, c.server_closes};
    });
    Transport t({});
    for (int i = 0; i < 2; ++i) {
      auto res = t.RoundTrip(Get(server.Url("/")));
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status_code, c.name.starts_with("204") ? 204 : 200);
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->content_length, c.content_length);
    }
    EXPECT_EQ(t.ConnectionsOpened(), c.reused ? 1u : 2u);
  }
}

TEST(TransportTest, LongBodiesArriveWholeOrFail) {
  // Bodies longer than one read: after the first read the rest goes
  // straight to the body's end, and a body cut short still fails.
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  TestServer server([&](const SeenRequest& r) {
    if (r.target == "/cut") return Reply{head + body.substr(0, 100000), true};
    return Reply{head + body};
  });
  Transport t({});
  for (int i = 0; i < 2; ++i) {
    auto res = t.RoundTrip(Get(server.Url("/whole")));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->body == body);
    EXPECT_EQ(res->content_length, 300000);
  }
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
  auto cut = t.RoundTrip(Get(server.Url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            fmt::format("Get \"{}\": unexpected EOF", server.Url("/cut")));
}

TEST(TransportTest, HeadResponseHasNoBody) {
  TestServer server([](const SeenRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  });
  Transport t({});
  Request head = Get(server.Url("/"));
  head.method = "HEAD";
  for (int i = 0; i < 2; ++i) {
    auto res = t.RoundTrip(head);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->content_length, 1000);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
}

TEST(TransportTest, ClientConnectionCloseIsHonoured) {
  TestServer server([](const SeenRequest&) { return Ok("ok"); });
  Transport t({});
  Request r = Get(server.Url("/"));
  r.headers = {{"Connection", "close"}};
  ASSERT_TRUE(t.RoundTrip(r));
  ASSERT_TRUE(t.RoundTrip(r));
  EXPECT_EQ(t.ConnectionsOpened(), 2u);
  EXPECT_EQ(server.Requests()[0].Header("connection"), "close");
}

TEST(TransportTest, IdleConnectionsExpire) {
  TestServer server([](const SeenRequest&) { return Ok("ok"); });
  FakeClock clock;
  Transport::Options opts;
  opts.idle_conn_timeout = 50ms;
  opts.clock = &clock;
  Transport t(opts);
  ASSERT_TRUE(t.RoundTrip(Get(server.Url("/"))));
  ASSERT_TRUE(t.RoundTrip(Get(server.Url("/"))));
  EXPECT_EQ(t.ConnectionsOpened(), 1u);
  clock.Advance(100ms);
  ASSERT_TRUE(t.RoundTrip(Get(server.Url("/"))));
  EXPECT_EQ(t.ConnectionsOpened(), 2u);
  t.CloseIdleConnections();
  ASSERT_TRUE(t.RoundTrip(Get(server.Url("/"))));
  EXPECT_EQ(t.ConnectionsOpened(), 3u);
}

// More idle destinations than the pool keeps: the oldest idle connections
// are closed, and a destination new to the pool never meets an empty list.
TEST(TransportTest, PoolFullOfDestinationsEvictsTheOldest) {
  std::vector<std::unique_ptr<TestServer>> servers;
  for (int i = 0; i < 51; ++i) {
    servers.push_back(std::make_unique<TestServer>(
        [](const SeenRequest&) { return Ok("ok"); }));
  }
  Transport t({});
  // Two host names per server make 102 destinations for 100 idle places.
  for (auto& server : servers) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      std::string url = server->Url("/");
      url.replace(url.find("127.0.0.1"), 9, host);
      ASSERT_TRUE(t.RoundTrip(Get(url)));
    }
  }
  // The first destinations were evicted; the last ones are reused.
  ASSERT_TRUE(t.RoundTrip(Get(servers.back()->Url("/"))));
  EXPECT_EQ(t.ConnectionsOpened(), 102u);
  ASSERT_TRUE(t.RoundTrip(Get(servers.front()->Url("/"))));
  EXPECT_EQ(t.ConnectionsOpened(), 103u);
}

TEST(TransportTest, RedirectIsReturnedNotFollowed) {
  TestServer server([](const SeenRequest&) {
    return Reply{
        "HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\n"
        "Content-Length: 0\r\n\r\n"};
  });
  Transport t({});
  auto res = t.RoundTrip(Get(server.Url("/here")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status_code, 301);
  EXPECT_EQ(HeaderValue(res->headers, "location"), "/elsewhere");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(TransportTest, FailuresReadAsGoClientErrors) {
  TestServer server([](const SeenRequest& r) {
    // A declared length far over the limit arrives with body bytes in the
    // same write: refused before any memory is set aside for it.
    if (r.target == "/huge") {
      return Reply{
          "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"
          "0123456789"};
    }
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"};
  });
  int closed_port = testsupport::FreePort();
  Transport t({});

  struct Case {
    std::string name;
    Request req;
    std::string want;  // the whole error text
  };
  Request bad_value = Get(server.Url("/"));
  bad_value.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  Request ftp = Get("ftp://127.0.0.1/file");
  Request refused =
      Get(fmt::format("http://bob:hunter2@127.0.0.1:{}/x", closed_port));
  refused.method = "DELETE";
  const std::vector<Case> cases = {
      {"body over the limit", Get(server.Url("/big")),
       fmt::format("Get \"{}\": net/http: response body larger than 67108864 "
                   "bytes",
                   server.Url("/big"))},
      {"declared far over the limit, body sent", Get(server.Url("/huge")),
       fmt::format("Get \"{}\": net/http: response body larger than 67108864 "
                   "bytes",
                   server.Url("/huge"))},
      {"header injection", bad_value,
       fmt::format("Get \"{}\": net/http: invalid header field value for "
                   "\"X-Evil\"",
                   server.Url("/"))},
      {"scheme", ftp,
       "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"refused, password redacted", refused,
       fmt::format("Delete \"http://bob:xxxxx@127.0.0.1:{0}/x\": dial tcp "
                   "127.0.0.1:{0}: connect: connection refused",
                   closed_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = t.RoundTrip(c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.want);
  }
  // Only the two oversized answers were asked for: the injected header
  // never left.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(TransportTest, ResponseHeaderTimeout) {
  TestServer server([](const SeenRequest&) { return Reply{"", false, true}; });
  Transport::Options opts;
  opts.response_header_timeout = 200ms;
  Transport t(opts);
  auto start = steady_clock::now();
  auto res = t.RoundTrip(Get(server.Url("/hang")));
  ASSERT_FALSE(res);
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_EQ(res.error().Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(res.error().Message(),
            fmt::format("Get \"{}\": net/http: timeout awaiting response "
                        "headers",
                        server.Url("/hang")));
}

TEST(TransportTest, OverallTimeoutCancelsWithWarnings) {
  struct Case {
    std::string name;
    Reply reply;
    std::string phase;
    bool via_proxy = false;  // the server is a proxy asked for a tunnel
  };
  const std::vector<Case> cases = {
      {"no answer", {"", false, true}, "awaiting headers"},
      {"half a body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true},
       "reading body"},
      {"proxy never answers CONNECT",
       {"", false, true},
       "awaiting headers",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return c.reply; });
    Transport::Options opts;
    if (c.via_proxy) {
      opts.proxy = [&server](const Url&) -> Result<std::optional<Url>> {
        return ParseUrl(server.Url("")).value();
      };
    }
    Transport t(opts);
    Request r = Get(c.via_proxy ? "https://192.0.2.1/v2/hang?id=\"7\""
                                : server.Url("/v2/hang?id=\"7\""));
    r.timeout = 300ms;
    LogCapture capture;
    auto start = steady_clock::now();
    auto res = t.RoundTrip(r);
    ASSERT_FALSE(res);
    EXPECT_LT(steady_clock::now() - start, 5s);
    EXPECT_EQ(res.error().Kind(), ErrorKind::kTimeout);
    EXPECT_EQ(res.error().Message(),
              fmt::format("Get \"{}\": net/http: request canceled (client "
                          "timeout exceeded while {})",
                          r.url.String(), c.phase));
    std::string logged = capture.Text();
    EXPECT_NE(logged.find("[WARN] pid["), std::string::npos) << logged;
    EXPECT_NE(logged.find(R"(Cancelling request with uri "/v2/hang?id=\"7\"")"),
              std::string::npos)
        << logged;
    EXPECT_NE(
        logged.find(R"(Request with uri "/v2/hang?id=\"7\"" successfully )"
                    "cancelled after "),
        std::string::npos)
        << logged;
  }
}

TEST(TransportTest, SharedByManyThreads) {
  TestServer server([](const SeenRequest& r) { return Ok(r.target); });
  Transport t({});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        std::string path = fmt::format("/{}/{}", i, j);
        auto res = t.RoundTrip(Get(server.Url(path)));
        if (!res || res->body != path) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(t.ConnectionsOpened(), 100u);
  EXPECT_EQ(server.Requests().size(), 100u);
}

TEST(TransportTest, TlsVerificationSettings) {
  TestServer server([](const SeenRequest&) { return Ok("secure"); },
                    {.tls = true});
  struct Case {
    bool skip_verify, embedded_roots, accepted;
  };
  for (const Case& c : {Case{false, false, false}, Case{false, true, false},
                        Case{true, false, true}, Case{true, true, true}}) {
    SCOPED_TRACE(
        fmt::format("skip {} embedded {}", c.skip_verify, c.embedded_roots));
    Transport::Options opts;
    opts.skip_verify = c.skip_verify;
    opts.embedded_roots = c.embedded_roots;
    Transport t(opts);
    auto res = t.RoundTrip(Get(server.Url("/")));
    if (c.accepted) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body, "secure");
      ASSERT_TRUE(t.RoundTrip(Get(server.Url("/"))));
      EXPECT_EQ(t.ConnectionsOpened(), 1u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find("certificate"), std::string::npos)
          << res.error().Message();
    }
  }
}

// The status text is the status line as received: a line without a reason
// phrase gives the bare code, never a standard phrase the peer did not
// send. The same for the answer to CONNECT, whose reason is the error.
TEST(TransportTest, StatusTextIsAsReceived) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 404\r\n", "404"},
      {"HTTP/1.1 404\n", "404"},
      {"HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {"HTTP/1.1 404 Gone Fishing\r\n", "404 Gone Fishing"},
      {"HTTP/1.1 200\r\n", "200"},
  };
  for (const auto& [line, status] : cases) {
    SCOPED_TRACE(line);
    TestServer server([&](const SeenRequest&) {
      return Reply{line + "Content-Length: 0\r\n\r\n"};
    });
    Transport t({});
    auto res = t.RoundTrip(Get(server.Url("/")));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, status);
  }

  const std::pair<std::string, std::string> connect_cases[] = {
      {"HTTP/1.1 407\r\n", "unknown status code"},
      {"HTTP/1.1 407 Who Are You\r\n", "Who Are You"},
  };
  for (const auto& [line, why] : connect_cases) {
    SCOPED_TRACE(line);
    TestServer proxy([&](const SeenRequest&) {
      return Reply{line + "Content-Length: 0\r\n\r\n", true};
    });
    Transport::Options opts;
    opts.proxy = [&](const Url&) -> Result<std::optional<Url>> {
      return ParseUrl("http://" + proxy.HostPort()).value();
    };
    Transport t(opts);
    auto res = t.RoundTrip(Get("https://api.example.invalid/v2/x"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "Get \"https://api.example.invalid/v2/x\": " + why);
  }
}

// A scripted HTTP proxy shows what the transport sends to a proxy.
TEST(TransportTest, HttpProxyForms) {
  TestServer proxy([](const SeenRequest& r) {
    if (r.method == "CONNECT") {
      return Reply{
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Content-Length: 0\r\n\r\n",
          true};
    }
    return Ok("via proxy");
  });
  Transport::Options opts;
  std::string proxy_url = "http://bob:pa%3Ass@" + proxy.HostPort();
  opts.proxy = [&](const Url&) -> Result<std::optional<Url>> {
    return ParseUrl(proxy_url).value();
  };
  Transport t(opts);
  auto res = t.RoundTrip(Get("http://api.example.invalid:8080/v2/x?y=1"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "via proxy");
  auto tls = t.RoundTrip(Get("https://api.example.invalid/v2/x"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(),
            "Get \"https://api.example.invalid/v2/x\": Proxy Authentication "
            "Required");

  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "http://api.example.invalid:8080/v2/x?y=1");
  EXPECT_EQ(seen[0].Header("host"), "api.example.invalid:8080");
  EXPECT_EQ(seen[0].Header("proxy-authorization"), "Basic Ym9iOnBhOnNz");
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].target, "api.example.invalid:443");
  EXPECT_EQ(seen[1].Header("host"), "api.example.invalid:443");
  EXPECT_EQ(seen[1].Header("proxy-authorization"), "Basic Ym9iOnBhOnNz");
}

TEST(TransportTest, HttpsProxySpeaksTlsToTheProxy) {
  TestServer proxy(
      [](const SeenRequest& r) { return Ok("tls proxy " + r.target); },
      {.tls = true});
  Transport::Options opts;
  opts.skip_verify = true;
  Url proxy_url = ParseUrl("https://" + proxy.HostPort()).value();
  opts.proxy = [&](const Url&) -> Result<std::optional<Url>> {
    return proxy_url;
  };
  Transport t(opts);
  auto res = t.RoundTrip(Get("http://api.example.invalid/x"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "tls proxy http://api.example.invalid/x");
}

TEST(TransportTest, ProxyErrorsKeepThePasswordOut) {
  int closed_port = testsupport::FreePort();
  Transport::Options opts;
  opts.proxy = [&](const Url&) -> Result<std::optional<Url>> {
    return ParseUrl(fmt::format("http://bob:hunter2@127.0.0.1:{}", closed_port))
        .value();
  };
  Transport t(opts);
  auto res = t.RoundTrip(Get("http://api.example.invalid/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            fmt::format("Get \"http://api.example.invalid/x\": proxyconnect "
                        "tcp: dial tcp 127.0.0.1:{0}: connect: connection "
                        "refused",
                        closed_port));
}

// A SOCKS5 proxy that cannot be reached: a SOCKS5 dialer the transport is
// given (--proxy-uri=socks5://...) reports the failure as the dialer gave
// it; a SOCKS5 proxy of the proxy choice (HTTPS_PROXY=socks5://...) is
// named as a stock client names every proxy it cannot reach.
TEST(TransportTest, DeadSocksProxy) {
  const int closed_port = testsupport::FreePort();
  const std::string refused = fmt::format(
      "dial tcp 127.0.0.1:{}: connect: connection refused", closed_port);
  const Url socks_url =
      ParseUrl(fmt::format("socks5://127.0.0.1:{}", closed_port)).value();
  {
    Transport::Options opts;
    opts.dialer =
        FromURL(socks_url,
                std::make_shared<TimeoutCapableDialer>(std::chrono::seconds(5)))
            .value();
    Transport t(opts);
    auto res = t.RoundTrip(Get("http://api.example.invalid/x"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "Get \"http://api.example.invalid/x\": " + refused);
  }
  {
    Transport::Options opts;
    opts.proxy = [&](const Url&) -> Result<std::optional<Url>> {
      return socks_url;
    };
    Transport t(opts);
    auto res = t.RoundTrip(Get("http://api.example.invalid/x"));
    ASSERT_FALSE(res);
    EXPECT_EQ(
        res.error().Message(),
        "Get \"http://api.example.invalid/x\": proxyconnect tcp: " + refused);
  }
}

// Real proxies started on loopback ports; skipped when not installed.
TEST(RealProxyTest, Tinyproxy) {
  testsupport::TempDir dir;
  int port = 0;
  auto proc = testing::StartTinyproxy(dir, "alice", "s3cret", &port);
  if (!proc) OX_MISSING_PEER("tinyproxy not installed");
  TestServer plain(
      [](const SeenRequest& r) { return Ok("plain " + r.target); });
  TestServer secure([](const SeenRequest& r) { return Ok("tls " + r.target); },
                    {.tls = true});

  auto transport = [&](const std::string& password) {
    Transport::Options opts;
    opts.skip_verify = true;  // the target's certificate is throw-away
    Url proxy =
        ParseUrl(fmt::format("http://alice:{}@127.0.0.1:{}", password, port))
            .value();
    opts.proxy = [proxy](const Url&) -> Result<std::optional<Url>> {
      return proxy;
    };
    return std::make_unique<Transport>(opts);
  };

  auto good = transport("s3cret");
  auto res = good->RoundTrip(Get(plain.Url("/a?b=1")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "plain /a?b=1");
  ASSERT_EQ(plain.Requests().size(), 1u);
  // tinyproxy adds its Via line and strips our Proxy-Authorization.
  EXPECT_NE(plain.Requests()[0].Header("via").find("tinyproxy"),
            std::string::npos);
  EXPECT_EQ(plain.Requests()[0].Header("proxy-authorization"), "");

  for (int i = 0; i < 2; ++i) {
    auto tls = good->RoundTrip(Post(secure.Url("/s"), "data"));
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_EQ(tls->body, "tls /s");
  }
  EXPECT_EQ(secure.Accepted(), 1);  // the tunnel was kept alive

  // tinyproxy 1.11 answers a wrong password with 401 rather than 407.
  auto bad = transport("wrong");
  auto refused = bad->RoundTrip(Get(plain.Url("/nope")));
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status_code, 401);
  auto refused_tls = bad->RoundTrip(Get(secure.Url("/nope")));
  ASSERT_FALSE(refused_tls);
  EXPECT_EQ(refused_tls.error().Message(),
            fmt::format("Get \"{}\": Unauthorized", secure.Url("/nope")));
  EXPECT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(secure.Requests().size(), 2u);
}

TEST(RealProxyTest, Socks5DialerCarriesEveryConnection) {
  int port = 0;
  auto proc = testing::StartMicrosocks("carol", "pw", &port);
  if (!proc) OX_MISSING_PEER("microsocks not installed");
  TestServer plain(
      [](const SeenRequest& r) { return Ok("plain " + r.target); });
  TestServer secure([](const SeenRequest& r) { return Ok("tls " + r.target); },
                    {.tls = true});

  auto transport = [&](const std::string& password) {
    Transport::Options opts;
    opts.skip_verify = true;
    auto direct = std::make_shared<TimeoutCapableDialer>();
    opts.dialer = FromURL(ParseUrl(fmt::format("socks5://carol:{}@127.0.0.1:{}",
                                               password, port))
                              .value(),
                          direct)
                      .value();
    return std::make_unique<Transport>(opts);
  };

  auto good = transport("pw");
  for (const auto* server : {&plain, &secure}) {
    Request r = Get(server->Url("/x"));
    r.timeout = 10s;  // a limit takes the dial onto a thread of its own
    auto res = good->RoundTrip(r);
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_TRUE(good->RoundTrip(Get(server->Url("/y"))));
  }
  EXPECT_EQ(good->ConnectionsOpened(), 2u);
  EXPECT_EQ(plain.Requests().size(), 2u);
  EXPECT_EQ(secure.Requests().size(), 2u);

  // A SOCKS5 proxy may also come from the proxy function (as from
  // HTTPS_PROXY=socks5://...).
  Transport::Options by_func;
  by_func.skip_verify = true;
  Url socks_url =
      ParseUrl(fmt::format("socks5h://carol:pw@127.0.0.1:{}", port)).value();
  by_func.proxy = [&](const Url&) -> Result<std::optional<Url>> {
    return socks_url;
  };
  Transport via_func(by_func);
  ASSERT_TRUE(via_func.RoundTrip(Get(plain.Url("/f"))));
  ASSERT_TRUE(via_func.RoundTrip(Get(secure.Url("/f"))));
  EXPECT_EQ(plain.Requests().back().target, "/f");  // origin form

  // The password is checked by the proxy: with a wrong one nothing gets
  // through, which shows that every connection goes the proxy's way.
  auto bad = transport("wrong");
  auto res = bad->RoundTrip(Get(plain.Url("/z")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            fmt::format("Get \"{}\": proxy: SOCKS5 proxy at 127.0.0.1:{} "
                        "rejected username/password",
                        plain.Url("/z"), port));
  EXPECT_EQ(plain.Requests().size(), 3u);
}

}  // namespace
}  // namespace ox::net
