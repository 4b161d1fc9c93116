/*
 * Tests the server from outside, over real connections: RawExchange sends literal request bytes
 * and the tests look at the raw reply and at whether the connection was reset. The Echo handler
 * reports what it was given, or ends the connection as the path asks. Covered are parsing and its
 * bounds, several requests on one connection, the ways a handler can end it, the idle time-out and
 * the refusal of a port in use.
 */
#include "loopback_http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_exchange.h"

namespace ox::loopback_http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testsupport::RawExchange;
using Exchange = testsupport::RawReply;

// Echoes what it was sent: "<method> <path> <body>", or does to the
// connection what the path asks.
Next Echo(const Request& r, Connection& c) {
  const std::string path = r.Path();
  if (path == "/reset") return Next::kReset;
  if (path == "/stall") return Next::kStall;
  if (path == "/half") {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    return Next::kClose;
  }
  // The number after '#' counts requests on this connection, so a reply shows whether it was
  // reused. An empty body leaves two blanks, as in "POST /n  #1".
  const std::string seen = r.method + " " + path + " " + r.body + " #" +
                           std::to_string(c.Requests());
  c.Write(FormatResponse({.status = 200, .body = seen}, r.last));
  return Next::kKeepAlive;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small bounds, so that short requests pass them: the cases below send a head of over 2000
    // bytes, a declared length of 101 and two chunks of 80. No time-outs are set.
    server_ = std::make_unique<Server>(
        Server::Options{.max_head_bytes = 1024, .max_body_bytes = 100}, Echo);
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().Message();
    port_ = *port;
  }
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// What the handler is given, and what the server refuses by itself.
TEST_F(LoopbackServerTest, RequestsAreReadAsSentWithinBounds) {
  // `request` goes out byte for byte. `want` need only occur somewhere in the reply, and may span
  // two answers, as with 100 and 200.
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"a GET keeps its body",
       "GET /a%20b?q=1 HTTP/1.1\r\nContent-Length: 2\r\nConnection: close"
       "\r\n\r\nhi",
       "GET /a b hi #1"},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close"
       "\r\n\r\n2\r\nab\r\n3;x=y\r\ncde\r\n0\r\nT: 1\r\n\r\n",
       "POST /c abcde #1"},
      {"no length: no body", "POST /n HTTP/1.1\r\nConnection: close\r\n\r\n",
       "POST /n  #1"},
      {"expect 100-continue",
       "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nx",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"},
      {"HTTP/1.0 closes", "GET /old HTTP/1.0\r\n\r\n", "GET /old  #1"},
      {"declared too long", "POST /l HTTP/1.1\r\nContent-Length: 101\r\n\r\n{",
       "HTTP/1.1 413 Payload Too Large"},
      {"length beyond any number",
       "POST /l HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunks too long",
       "POST /l HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" +
           std::string(80, 'a') + "\r\n50\r\n",
       "HTTP/1.1 413"},
      {"head too long",
       "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"broken request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"header without colon", "GET / HTTP/1.1\r\nnope\r\n\r\n",
       "HTTP/1.1 400"},
      {"two lengths",
       "GET / HTTP/1.1\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
      {"unknown coding", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer ends with the connection: no time-out is waited out.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THAT(RawExchange(port_, c.request).bytes, HasSubstr(c.want));
    // With no idle limit, a server that kept the connection open would wait for another request,
    // so a quick end shows that it closed by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

// All four requests are sent together, so the later ones wait in the reader's buffer while the
// first are answered. The third asks to close, and the fourth must then be dropped although its
// bytes have arrived.
TEST_F(LoopbackServerTest, KeepAliveCarriesRequestsUntilClose) {
  const Exchange e =
      RawExchange(port_,
                  "GET /1 HTTP/1.1\r\n\r\n"
                  "POST /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
                  "GET /3 HTTP/1.1\r\nConnection: close\r\n\r\n"
                  "GET /never HTTP/1.1\r\n\r\n");
  EXPECT_THAT(e.bytes, HasSubstr("GET /1  #1"));
  EXPECT_THAT(e.bytes, HasSubstr("POST /2 x #2"));
  // The header stands directly before the body, where FormatResponse puts it for a last request.
  EXPECT_THAT(e.bytes, HasSubstr("Connection: close\r\n\r\nGET /3  #3"));
  EXPECT_THAT(e.bytes, ::testing::Not(HasSubstr("never")));
  EXPECT_EQ(server_->Accepted(), 1);
}

// Faults are what the handler does to its connection.
TEST_F(LoopbackServerTest, HandlersEndConnectionsAsTheyChoose) {
  const Exchange half = RawExchange(port_, "GET /half HTTP/1.1\r\n\r\n");
  // The answer declares 10 bytes and carries 3. The server must add nothing and end the connection
  // in order, so that the client sees a short body and not a reset.
  EXPECT_THAT(half.bytes, ::testing::EndsWith("\r\n\r\nabc"));
  EXPECT_FALSE(half.reset);

  const Exchange reset = RawExchange(port_, "GET /reset HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reset.bytes, "");
  EXPECT_TRUE(reset.reset);

  // A stalled connection answers nothing until the server stops, and
  // does not hold Stop up.
  std::thread stop([&] {
    std::this_thread::sleep_for(500ms);
    server_->Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Exchange stalled =
      RawExchange(port_, "GET /stall HTTP/1.1\r\n\r\n", 5s);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Joined before the checks, as it uses server_. The fixture's own Stop, run by the destructor,
  // then returns at once.
  stop.join();
  EXPECT_EQ(stalled.bytes, "");
  // The stop comes after 500 ms, but t0 is taken once that thread has been started, so the
  // measured wait may be a little shorter.
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 3s);
}

// The request does not ask to close, so after the answer the server waits for another one. Its
// buffer is empty and no deadline is set, so the 100 ms idle limit applies, and the exchange ends
// well within the second allowed.
TEST(LoopbackServerIdleTest, IdleConnectionsCloseAndPortsAreNotShared) {
  Server server({.idle_timeout = 100ms}, Echo);
  auto port = server.Start();
  ASSERT_TRUE(port);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(RawExchange(*port, "GET /a HTTP/1.1\r\n\r\n", 3s).bytes,
              HasSubstr("GET /a  #1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // The first server still listens on the port, so bind must fail despite SO_REUSEADDR. No thread
  // was started, which leaves the second destructor nothing to join.
  Server second({.port = *port}, Echo);
  EXPECT_FALSE(second.Start());
}

}  // namespace
}  // namespace ox::loopback_http
