#include "net/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/dial.h"
#include "net/url.h"
#include "support/ports.h"
#include "support/real_peer.h"
#include "support/tcp_listener.h"

extern char** environ;

namespace ox::net {

using std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";

using testsupport::TcpListener;
using testsupport::FreePort;

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Echoes every connection's bytes back until it ends. Listens on
// 127.0.0.1 and, when it can, on ::1 with the same port, so that a proxy
// resolving "localhost" to either address reaches it.
class EchoServer {
 public:
  EchoServer() {
    listeners_.emplace_back();
    port_ = listeners_[0].Port();
    if (TcpListener v6({.family = AF_INET6, .port = port_}); v6.Ok()) {
      listeners_.push_back(std::move(v6));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> ps;
      for (const auto& l : listeners_) ps.push_back({l.Fd(), POLLIN, 0});
      if (poll(ps.data(), ps.size(), 50) <= 0) continue;
      for (const auto& p : ps) {
        if (!(p.revents & POLLIN)) continue;
        int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        conns_.emplace_back([this, c] {
          char buf[4096];
          while (!stop_) {
            if (!WaitReadable(c, 50ms)) continue;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0 || write(c, buf, n) != n) break;
          }
          close(c);
        });
      }
    }
  }

  std::vector<TcpListener> listeners_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A microsocks server on a free loopback port, stopped by the destructor.
class Microsocks {
 public:
  Microsocks(std::string user = "", std::string pass = "") {
    port_ = FreePort();
    std::vector<std::string> args = {kMicrosocks, "-i", "127.0.0.1", "-p",
                                     std::to_string(port_)};
    if (!user.empty()) {
      args.insert(args.end(), {"-u", user, "-P", pass});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its per-client lines would only clutter the test output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    const int rc =
        posix_spawn(&pid_, kMicrosocks, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it accepts a connection.
    const auto deadline = steady_clock::now() + 10s;
    while (steady_clock::now() < deadline) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up =
          connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (up) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// A SOCKS5 server that follows a script on one connection: for each step
// it reads the given number of bytes and then sends the reply (closing the
// connection after it when told to). When the script ends it keeps
// reading until the client closes, so a test sees everything the client
// sent and whether it closed the connection.
class ScriptedServer {
 public:
  struct Step {
    size_t read;
    std::string reply;
    bool close_after = false;
  };
  struct Seen {
    std::string received;
    bool closed_by_client = false;
  };

  explicit ScriptedServer(std::vector<Step> steps) {
    addr_ = listener_.Addr();
    seen_ = std::async(std::launch::async,
                       [this, steps = std::move(steps)] { return Run(steps); });
  }
  ~ScriptedServer() {
    if (seen_.valid()) seen_.wait();
  }
  const std::string& Addr() const { return addr_; }
  // Waits for the conversation to end (at most a few seconds).
  Seen Wait() { return seen_.get(); }

 private:
  Seen Run(const std::vector<Step>& steps) {
    Seen seen;
    if (!WaitReadable(listener_.Fd(), 5s)) return seen;
    int c = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return seen;
    auto read_some = [&](size_t want) {
      // Returns false at end of stream or when the client went quiet.
      char buf[1024];
      while (want > 0) {
        if (!WaitReadable(c, 5s)) return false;
        ssize_t n = read(c, buf, std::min(want, sizeof buf));
        if (n <= 0) {
          seen.closed_by_client = n == 0;
          return false;
        }
        seen.received.append(buf, n);
        want -= n;
      }
      return true;
    };
    for (const Step& step : steps) {
      if (!read_some(step.read)) {
        close(c);
        return seen;
      }
      if (!step.reply.empty()) {
        (void)!write(c, step.reply.data(), step.reply.size());
      }
      if (step.close_after) {
        close(c);
        return seen;
      }
    }
    read_some(SIZE_MAX);
    close(c);
    return seen;
  }

  TcpListener listener_;
  std::string addr_;
  std::future<Seen> seen_;
};

std::shared_ptr<Dialer> Direct() {
  return std::make_shared<TimeoutCapableDialer>(5s);
}

std::shared_ptr<Socks5> Proxy(const std::string& addr, std::string user = "",
                              std::string pass = "",
                              std::shared_ptr<Dialer> forward = Direct()) {
  return std::make_shared<Socks5>(std::move(user), std::move(pass), "tcp", addr,
                                  std::move(forward));
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Writes `text` through the tunnel and reads the same bytes back.
std::string EchoThrough(Conn& conn, const std::string& text) {
  if (Error err = conn.Write(text, steady_clock::now() + 5s))
    return err.Message();
  std::string got(text.size(), '\0');
  size_t n = 0;
  while (n < got.size()) {
    auto r =
        conn.Read(got.data() + n, got.size() - n, steady_clock::now() + 5s);
    if (!r) return r.error().Message();
    if (*r == 0) break;
    n += *r;
  }
  got.resize(n);
  return got;
}

TEST(Socks5RealServerTest, TunnelsToNamedAndNumericDestinations) {
  if (access(kMicrosocks, X_OK) != 0) OX_MISSING_PEER("microsocks missing");
  EchoServer echo;
  const std::string port = std::to_string(echo.Port());
  struct Case {
    std::string user, pass, dest;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "localhost:" + port},
           {"", "", "127.0.0.1:" + port},
           {"agent", "s3cret", "localhost:" + port},
           {"agent", "s3cret", "127.0.0.1:" + port},
       }) {
    SCOPED_TRACE(c.user + " " + c.dest);
    Microsocks server(c.user, c.pass);
    ASSERT_TRUE(server.Ready());
    auto conn = Proxy(server.Addr(), c.user, c.pass)->Dial("tcp", c.dest);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(EchoThrough(**conn, "ping through the tunnel"),
              "ping through the tunnel");
    (*conn)->Close();
  }
}

TEST(Socks5RealServerTest, RefusalsOfARealServer) {
  if (access(kMicrosocks, X_OK) != 0) OX_MISSING_PEER("microsocks missing");
  EchoServer echo;
  const std::string dest = "127.0.0.1:" + std::to_string(echo.Port());
  Microsocks with_auth("agent", "s3cret");
  Microsocks open;
  ASSERT_TRUE(with_auth.Ready());
  ASSERT_TRUE(open.Ready());
  const std::string a = with_auth.Addr();

  auto wrong = Proxy(a, "agent", "wrong")->Dial("tcp", dest);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "proxy: SOCKS5 proxy at " + a + " rejected username/password");

  auto anonymous = Proxy(a)->Dial("tcp", dest);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Message(),
            "proxy: SOCKS5 proxy at " + a + " requires authentication");

  const std::string closed_port = std::to_string(FreePort());
  auto refused = Proxy(open.Addr())->Dial("tcp", "127.0.0.1:" + closed_port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "proxy: SOCKS5 proxy at " + open.Addr() +
                " failed to connect: connection refused");
}

const std::string kGreetNone = Bytes({5, 1, 0});
const std::string kGreetBoth = Bytes({5, 2, 0, 2});
const std::string kChooseNone = Bytes({5, 0});
const std::string kChoosePassword = Bytes({5, 2});
// Connect request for 127.0.0.1:80 and a success reply bound to an IPv4
// address.
const std::string kConnectLoopback80 = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
const std::string kSucceeded = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

TEST(Socks5ScriptedTest, FailuresReadTheirTextsAndCloseTheConnection) {
  struct Case {
    std::string name;
    std::string user, pass;
    std::vector<ScriptedServer::Step> steps;
    std::string want;  // after "proxy: " and with ADDR for the address
  };
  const std::string rest =
      Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});  // the connect request
  const std::vector<Case> cases = {
      {"version 4",
       "",
       "",
       {{3, Bytes({4, 0})}},
       "SOCKS5 proxy at ADDR has unexpected version 4"},
      {"no acceptable method",
       "",
       "",
       {{3, Bytes({5, 255})}},
       "SOCKS5 proxy at ADDR requires authentication"},
      {"greeting cut short",
       "",
       "",
       {{3, Bytes({5}), true}},
       "failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"no greeting",
       "",
       "",
       {{3, "", true}},
       "failed to read greeting from SOCKS5 proxy at ADDR: EOF"},
      {"password rejected",
       "u",
       "p",
       {{4, kChoosePassword}, {5, Bytes({1, 1})}},
       "SOCKS5 proxy at ADDR rejected username/password"},
      {"no auth reply",
       "u",
       "p",
       {{4, kChoosePassword}, {5, "", true}},
       "failed to read authentication reply from SOCKS5 proxy at ADDR: EOF"},
      {"reply code 9",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 9, 0, 1})}},
       "SOCKS5 proxy at ADDR failed to connect: unknown error"},
      {"reply code 255",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 255, 0, 1})}},
       "SOCKS5 proxy at ADDR failed to connect: unknown error"},
      {"reply code 2",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 2, 0, 1})}},
       "SOCKS5 proxy at ADDR failed to connect: connection forbidden"},
      {"reply code 8",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 8, 0, 1})}},
       "SOCKS5 proxy at ADDR failed to connect: address type not supported"},
      {"unknown address type",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 0, 0, 7})}},
       "got unknown address type 7 from SOCKS5 proxy at ADDR"},
      {"no connect reply",
       "",
       "",
       {{3, kChooseNone}, {10, "", true}},
       "failed to read connect reply from SOCKS5 proxy at ADDR: EOF"},
      {"no domain length",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 0, 0, 3}), true}},
       "failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
      {"address cut short",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 0, 0, 4, 0, 0, 0}), true}},
       "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"no port",
       "",
       "",
       {{3, kChooseNone}, {10, Bytes({5, 0, 0, 1, 1, 2, 3, 4}), true}},
       "failed to read port from SOCKS5 proxy at ADDR: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.steps);
    auto conn =
        Proxy(server.Addr(), c.user, c.pass)->Dial("tcp", "127.0.0.1:80");
    ASSERT_FALSE(conn);
    std::string want = "proxy: " + c.want;
    want.replace(want.find("ADDR"), 4, server.Addr());
    EXPECT_EQ(conn.error().Message(), want);
    const auto seen = server.Wait();
    // Where the server did not hang up first, the client must have.
    if (!c.steps.back().close_after) {
      EXPECT_TRUE(seen.closed_by_client);
    }
  }
}

TEST(Socks5ScriptedTest, TooLongNameFailsBeforeTheConnectRequest) {
  ScriptedServer server({{4, kChoosePassword}, {5, Bytes({1, 0})}});
  const std::string name(256, 'a');
  auto conn = Proxy(server.Addr(), "u", "p")->Dial("tcp", name + ":443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "proxy: destination hostname too long: " + name);
  const auto seen = server.Wait();
  // Greeting and authentication only; then the client hung up.
  EXPECT_EQ(seen.received, kGreetBoth + Bytes({1, 1, 'u', 1, 'p'}));
  EXPECT_TRUE(seen.closed_by_client);
}

TEST(Socks5ScriptedTest, RequestsOnTheWire) {
  const std::string name255(255, 'n');
  const std::string user256(256, 'u');
  struct Case {
    std::string name;
    std::string user, pass, dest;
    std::string greeting, choice;  // what the client sends, what we choose
    std::string auth;              // expected sub-negotiation, if any
    std::string request;           // expected connect request
    std::string reply;             // success reply we send
  };
  const std::vector<Case> cases = {
      {"numeric IPv4", "", "", "127.0.0.1:80", kGreetNone, kChooseNone, "",
       kConnectLoopback80, kSucceeded},
      {"IPv4 in IPv6 goes as IPv4", "", "", "[::ffff:10.1.2.3]:443", kGreetNone,
       kChooseNone, "", Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb}), kSucceeded},
      {"IPv6", "", "", "[2001:db8::1]:65535", kGreetNone, kChooseNone, "",
       Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
              0, 0, 0, 0, 0,    0,    0,    0,    1, 0xff, 0xff}),
       Bytes(
           {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"name sent unresolved", "", "", "localhost:80", kGreetNone, kChooseNone,
       "", Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80}),
       Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 1})},
      {"255-byte name", "", "", name255 + ":1", kGreetNone, kChooseNone, "",
       Bytes({5, 1, 0, 3, 255}) + name255 + Bytes({0, 1}), kSucceeded},
      {"password", "user", "pw", "127.0.0.1:80", kGreetBoth, kChoosePassword,
       Bytes({1, 4}) + "user" + Bytes({2}) + "pw", kConnectLoopback80,
       kSucceeded},
      {"user without password", "user", "", "127.0.0.1:80", kGreetBoth,
       kChooseNone, "", kConnectLoopback80, kSucceeded},
      {"256-byte user offers no password", user256, "pw", "127.0.0.1:80",
       kGreetNone, kChooseNone, "", kConnectLoopback80, kSucceeded},
      {"password asked although not offered", "", "", "127.0.0.1:80",
       kGreetNone, kChoosePassword, Bytes({1, 0, 0}), kConnectLoopback80,
       kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedServer::Step> steps = {{c.greeting.size(), c.choice}};
    if (!c.auth.empty()) steps.push_back({c.auth.size(), Bytes({1, 0})});
    // The tunnel starts right after the reply: bytes that follow it in the
    // same packet belong to the caller.
    steps.push_back({c.request.size(), c.reply + "tunnel"});
    ScriptedServer server(steps);
    auto conn = Proxy(server.Addr(), c.user, c.pass)->Dial("tcp", c.dest);
    ASSERT_TRUE(conn) << conn.error().Message();
    std::string got(6, '\0');
    size_t n = 0;
    while (n < got.size()) {
      auto r = (*conn)->Read(got.data() + n, got.size() - n,
                             steady_clock::now() + 5s);
      ASSERT_TRUE(r && *r > 0);
      n += *r;
    }
    EXPECT_EQ(got, "tunnel");
    (*conn)->Close();
    EXPECT_EQ(server.Wait().received, c.greeting + c.auth + c.request);
  }
}

TEST(Socks5ScriptedTest, BadDestinationsFailAfterReachingTheProxy) {
  struct Case {
    std::string dest, want;
  };
  for (const Case& c : std::vector<Case>{
           {"h:abc", "proxy: failed to parse port number: abc"},
           {"h:", "proxy: failed to parse port number: "},
           {"h:0", "proxy: port number out of range: 0"},
           {"h:65536", "proxy: port number out of range: 65536"},
           {"h:-1", "proxy: port number out of range: -1"},
           {"h:99999999999999999999",
            "proxy: failed to parse port number: "
            "99999999999999999999"},
       }) {
    SCOPED_TRACE(c.dest);
    ScriptedServer server({});
    auto conn = Proxy(server.Addr())->Dial("tcp", c.dest);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
    const auto seen = server.Wait();
    EXPECT_EQ(seen.received, "");
    EXPECT_TRUE(seen.closed_by_client);
  }
  // "+80" is a port for the usual integer conversion.
  ScriptedServer server({{3, kChooseNone}, {10, kSucceeded}});
  auto conn = Proxy(server.Addr())->Dial("tcp4", "127.0.0.1:+80");
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->Close();
  EXPECT_EQ(server.Wait().received, kGreetNone + kConnectLoopback80);

  ScriptedServer no_port({});
  auto missing = Proxy(no_port.Addr())->Dial("tcp", "host-without-port");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SplitHostPort("host-without-port").error());
  EXPECT_TRUE(no_port.Wait().closed_by_client);
}

// A connection whose reads play back given bytes and whose writes fail
// from the n-th on; it notes whether it was closed.
class FakeConn : public Conn {
 public:
  FakeConn(std::string input, int failing_write, bool* closed)
      : input_(std::move(input)),
        failing_write_(failing_write),
        closed_(closed) {}
  Result<size_t> Read(char* buf, size_t n, Deadline) override {
    n = std::min(n, input_.size());
    std::memcpy(buf, input_.data(), n);
    input_.erase(0, n);
    return n;
  }
  Error Write(std::string_view, Deadline) override {
    if (++writes_ >= failing_write_) {
      return Error("write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe");
    }
    return {};
  }
  void Close() override { *closed_ = true; }
  int Fd() const override { return -1; }
  bool IdleBroken() const override { return false; }

 private:
  std::string input_;
  const int failing_write_;
  int writes_ = 0;
  bool* closed_;
};

class FakeDialer : public Dialer {
 public:
  explicit FakeDialer(std::function<Result<ConnPtr>()> dial)
      : dial_(std::move(dial)) {}
  using Dialer::Dial;
  Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                       Deadline) override {
    calls.push_back(std::string(network) + " " + std::string(address));
    return dial_();
  }
  std::vector<std::string> calls;

 private:
  std::function<Result<ConnPtr>()> dial_;
};

TEST(Socks5Test, WriteFailuresAndForwardErrors) {
  const std::string cause = ": write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe";
  struct Case {
    int failing_write;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {1, "proxy: failed to write greeting to SOCKS5 proxy at p:1080" +
                   cause},
           {2,
            "proxy: failed to write authentication request to SOCKS5 proxy "
            "at p:1080" +
                cause},
           {3,
            "proxy: failed to write connect request to SOCKS5 proxy at "
            "p:1080" +
                cause},
       }) {
    bool closed = false;
    auto forward = std::make_shared<FakeDialer>([&]() -> Result<ConnPtr> {
      return std::make_unique<FakeConn>(kChoosePassword + Bytes({1, 0}),
                                        c.failing_write, &closed);
    });
    auto conn = Proxy("p:1080", "u", "p", forward)->Dial("tcp6", "h:443");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_TRUE(closed);
    // The proxy is always reached over "tcp", whatever was asked for.
    EXPECT_EQ(forward->calls, std::vector<std::string>{"tcp p:1080"});
  }

  const Error refused("dial tcp 127.0.0.1:1: connect: connection refused");
  auto failing = std::make_shared<FakeDialer>(
      [&]() -> Result<ConnPtr> { return Unexpected(refused); });
  // A proxy that cannot be reached: the forward dialer's error as it is.
  auto conn = Proxy("127.0.0.1:1", "", "", failing)->Dial("tcp", "h:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), refused);

  auto unused = std::make_shared<FakeDialer>(
      [&]() -> Result<ConnPtr> { return Unexpected(refused); });
  auto udp = Proxy("p:1080", "", "", unused)->Dial("udp", "h:53");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_TRUE(unused->calls.empty());
}

TEST(FromURLTest, Table) {
  struct Case {
    std::string url;
    std::string want_addr, want_user, want_pass;  // on success
    std::string want_err;
  };
  for (const Case& c : std::vector<Case>{
           {"socks5://127.0.0.1", "127.0.0.1:1080", "", "", ""},
           {"socks://proxy.example:1081", "proxy.example:1081", "", "", ""},
           {"SOCKS5://u:p%40ss@h:1", "h:1", "u", "p@ss", ""},
           {"socks5://u@h:65535", "h:65535", "u", "", ""},
           {"socks5://[::1]", "[::1]:1080", "", "", ""},
           {"socks5://[::1]:9050", "[::1]:9050", "", "", ""},
           {"socks5://h:0", "", "", "", "proxy: invalid port in h:0"},
           {"socks5://h:65536", "", "", "", "proxy: invalid port in h:65536"},
           {"socks5://h:", "", "", "", "proxy: invalid port in h:"},
           {"http://h:8080", "", "", "", "proxy: unknown scheme: http"},
           {"socks4://h", "", "", "", "proxy: unknown scheme: socks4"},
           {"socks5:///no-host", "", "", "", "proxy: invalid URL"},
       }) {
    SCOPED_TRACE(c.url);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url) << url.error().Message();
    auto forward = Direct();
    auto d = FromURL(*url, forward);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    auto* s = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.want_addr);
    EXPECT_EQ(s->User(), c.want_user);
    EXPECT_EQ(s->Password(), c.want_pass);
    EXPECT_EQ(s->Network(), "tcp");
    EXPECT_EQ(s->Forward(), forward);
  }

  Url no_scheme;
  no_scheme.host = "h:1080";
  EXPECT_EQ(FromURL(no_scheme, Direct()).error().Message(),
            "proxy: invalid URL");
  // A host that is no host:port even with the default port added.
  Url bad_host;
  bad_host.scheme = "socks5";
  bad_host.host = "fe80::1";
  EXPECT_EQ(FromURL(bad_host, Direct()).error().Message(),
            "proxy: invalid Host fe80::1");
}

}  // namespace
}  // namespace ox::net
