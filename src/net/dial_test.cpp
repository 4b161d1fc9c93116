#include "net/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "net/tcp_conn.h"
#include "net/uptime.h"
#include "support/tcp_listener.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A loopback TCP listener on a free port that closes what it accepted.
class Listener {
 public:
  explicit Listener(int backlog = 16) : listener_({.backlog = backlog}) {
    EXPECT_TRUE(listener_.Ok());
  }
  ~Listener() {
    for (int c : accepted_) ::close(c);
  }
  int Accept() {
    const int c = listener_.Accept();
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  void CloseListener() { listener_.Close(); }
  int Port() const { return listener_.Port(); }
  std::string Addr() const { return listener_.Addr(); }

 private:
  testsupport::TcpListener listener_;
  std::vector<int> accepted_;
};

// Captures the log at DEBUG level, without the process id.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kDebug);
    log::UseWriter([this](std::string_view line) {
      static const std::regex kPid(R"(pid\[\d+\] )");
      lines_.push_back(std::regex_replace(std::string(line), kPid, ""));
    });
  }
  void TearDown() override {
    log::UseStderr();
    log::SetLevel(log::kInfo);
    internal::UnfreezeUptime();
  }
  std::vector<std::string> lines_;
};

int IntOpt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST_F(DialTest, ConnectsPlainWithKeepAliveAndLogsNothing) {
  Listener l;
  for (const std::string& addr :
       {l.Addr(), "localhost:" + std::to_string(l.Port())}) {
    SCOPED_TRACE(addr);
    auto conn = Dial(nullptr, "tcp", addr, kConnectTimeout, 0s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto* tcp = dynamic_cast<TcpConn*>(conn->get());
    ASSERT_NE(tcp, nullptr) << "read/write time-out 0 must not wrap";
    EXPECT_EQ(tcp->RemoteAddress(), l.Addr());
    const int fd = tcp->Fd();
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // 3/4 of 30 s is 22.5 s, rounded up to whole seconds.
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 23);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 23);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);

    const int peer = l.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_FALSE((*conn)->Write("ping", std::nullopt));
    char buf[8] = {};
    ASSERT_EQ(::read(peer, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(DialTest, FailuresReadAsGoAndAreLoggedAtDebug) {
  Listener closed;
  const std::string refused = closed.Addr();
  closed.CloseListener();

  struct Case {
    std::string network, address, err;
  };
  const Case cases[] = {
      {"tcp", refused, "dial tcp " + refused + ": connect: connection refused"},
      {"tcp", "127.0.0.1",
       "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp"},
      {"tcp6", "127.0.0.1:80",
       "dial tcp6: address 127.0.0.1: no suitable address found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    lines_.clear();
    auto conn = Dial(nullptr, c.network, c.address, kConnectTimeout, 0s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.err);
    EXPECT_NE(conn.error().Kind(), ErrorKind::kTimeout);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0],
                HasSubstr("[DEBUG] Dial(false, " + c.network + ", " +
                          c.address + ", 30s, 0s) failed: " + c.err));
  }

  // The transport's dials carry a context: "true" and its time-outs.
  lines_.clear();
  DialContext ctx;
  auto conn = Dial(&ctx, "tcp", refused, 5s, 1500ms);
  ASSERT_FALSE(conn.has_value());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("Dial(true, tcp, " + refused +
                                   ", 5s, 1.5s) failed: dial tcp " + refused +
                                   ": connect: connection refused"));

  // Nothing is logged above DEBUG.
  lines_.clear();
  log::SetLevel(log::kInfo);
  EXPECT_FALSE(Dial(nullptr, "tcp", refused, kConnectTimeout, 0s).has_value());
  EXPECT_THAT(lines_, IsEmpty());
}

// A listener that never accepts, with its queue filled: the kernel drops
// further SYNs, so a connect hangs until its deadline.
TEST_F(DialTest, ConnectTimeOut) {
  Listener l(/*backlog=*/0);
  std::vector<ConnPtr> filled;
  Result<ConnPtr> r;
  for (int i = 0; i < 16; ++i) {
    r = Dial(nullptr, "tcp", l.Addr(), 300ms, 0s);
    if (!r) break;
    filled.push_back(std::move(*r));
  }
  if (r) GTEST_SKIP() << "the loopback accept queue never filled up";
  ASSERT_EQ(r.error().Kind(), ErrorKind::kTimeout) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "dial tcp " + l.Addr() + ": i/o timeout");

  // A context deadline that comes first cuts the connect short.
  DialContext ctx{steady_clock::now() + 200ms};
  const auto start = steady_clock::now();
  auto c = Dial(&ctx, "tcp", l.Addr(), kConnectTimeout, 0s);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(c.error().Message(), "dial tcp " + l.Addr() + ": i/o timeout");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

TEST_F(DialTest, PositiveReadWriteTimeOutWraps) {
  Listener l;
  const uint32_t open_before = OpenWrappedConns();
  auto conn = Dial(nullptr, "tcp", l.Addr(), kConnectTimeout, 2500ms);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto* wrapped = dynamic_cast<ToConn*>(conn->get());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(OpenWrappedConns(), open_before + 1);

  const std::regex head(R"(\{conn:(\d+) \(\d{14}(\.\d{1,2})?\) addr:)" +
                        l.Addr() + R"( tout:2\.5s\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(wrapped->Head(), m, head)) << wrapped->Head();
  EXPECT_EQ(std::stoul(m[1]), LastConnSerial());
  const std::string frac = m[2];
  EXPECT_TRUE(frac.empty() || frac.back() != '0') << frac;
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("[DEBUG] " + wrapped->Head() + " dial; " +
                                   std::to_string(open_before + 1) + " open"));

  // Linger for the time-out in whole seconds.
  linger lg{};
  socklen_t len = sizeof lg;
  ::getsockopt(wrapped->Fd(), SOL_SOCKET, SO_LINGER, &lg, &len);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 2);

  // Dropping the wrapper closes it once.
  const std::string h = wrapped->Head();
  lines_.clear();
  conn->reset();
  EXPECT_EQ(OpenWrappedConns(), open_before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("[DEBUG] " + h + " close; " +
                                   std::to_string(open_before) + " open"));
}

TEST_F(DialTest, DirectDialerWrapsOnlyWithItsReadWriteTimeout) {
  Listener l;
  TimeoutCapableDialer dialer;
  auto plain = dialer.Dial("tcp", l.Addr());
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(dynamic_cast<TcpConn*>(plain->get()), nullptr);

  TimeoutCapableDialer limited(kConnectTimeout, 3s);
  auto wrapped = limited.Dial("tcp", l.Addr());
  ASSERT_TRUE(wrapped.has_value());
  auto* w = dynamic_cast<ToConn*>(wrapped->get());
  ASSERT_NE(w, nullptr);
  EXPECT_THAT(w->Head(), HasSubstr(" tout:3s}"));
}

// Records the deadlines it is given; reads time out when told to.
class FakeConn : public Conn {
 public:
  Result<size_t> Read(char* buf, size_t n, Deadline d) override {
    read_deadlines.push_back(d);
    if (time_out)
      return Unexpected(Error("read fake: i/o timeout", ErrorKind::kTimeout));
    buf[0] = 'x';
    return size_t{1};
  }
  Error Write(std::string_view, Deadline d) override {
    write_deadlines.push_back(d);
    return {};
  }
  void Close() override { ++closes; }
  int Fd() const override { return -1; }

  std::vector<Deadline> read_deadlines, write_deadlines;
  bool time_out = false;
  int closes = 0;
};

TEST_F(DialTest, DeadlinesMoveOncePerUptimeSecond) {
  internal::FreezeUptime(1000);
  auto fake_owned = std::make_unique<FakeConn>();
  FakeConn* fake = fake_owned.get();
  ConnPtr conn = internal::WrapConn(std::move(fake_owned), "h:1", 10s);
  char c;

  ASSERT_TRUE(conn->Read(&c, 1, std::nullopt));
  ASSERT_TRUE(conn->Read(&c, 1, std::nullopt));
  ASSERT_FALSE(conn->Write("a", std::nullopt));
  ASSERT_EQ(fake->read_deadlines.size(), 2u);
  ASSERT_TRUE(fake->read_deadlines[0].has_value());
  EXPECT_EQ(fake->read_deadlines[0], fake->read_deadlines[1]);
  EXPECT_NEAR(std::chrono::duration<double>(*fake->read_deadlines[0] -
                                            steady_clock::now())
                  .count(),
              10.0, 1.0);

  std::this_thread::sleep_for(5ms);
  internal::FreezeUptime(1001);
  ASSERT_TRUE(conn->Read(&c, 1, std::nullopt));
  EXPECT_GT(*fake->read_deadlines[2], *fake->read_deadlines[1]);
  // The write side moves on its own clock.
  ASSERT_FALSE(conn->Write("a", std::nullopt));
  EXPECT_GT(*fake->write_deadlines[1], *fake->write_deadlines[0]);

  // A caller's earlier deadline is passed down, and its time-out is the
  // caller's business: nothing is closed or logged.
  const Deadline mine = steady_clock::now() + 1s;
  fake->time_out = true;
  lines_.clear();
  auto r = conn->Read(&c, 1, mine);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fake->read_deadlines.back(), mine);
  EXPECT_EQ(fake->closes, 0);
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(DialTest, OwnTimeOutClosesOnceAndLogs) {
  internal::FreezeUptime(2000);
  auto fake_owned = std::make_unique<FakeConn>();
  FakeConn* fake = fake_owned.get();
  fake->time_out = true;
  const uint32_t open_before = OpenWrappedConns();
  ConnPtr conn = internal::WrapConn(std::move(fake_owned), "h:1", 5s);
  const std::string head = dynamic_cast<ToConn*>(conn.get())->Head();
  EXPECT_EQ(OpenWrappedConns(), open_before + 1);
  lines_.clear();

  char c;
  auto r = conn->Read(&c, 1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(OpenWrappedConns(), open_before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0],
              HasSubstr("[INFO] " + head + " read timeout, closing; " +
                        std::to_string(open_before) + " open"));

  // Later time-outs and the final close only log (or nothing): the count
  // goes down once.
  lines_.clear();
  ASSERT_FALSE(conn->Read(&c, 1, std::nullopt).has_value());
  conn->Close();
  conn.reset();
  EXPECT_EQ(OpenWrappedConns(), open_before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("[INFO] " + head + " read timeout"));
  EXPECT_THAT(lines_[0], ::testing::Not(HasSubstr("closing")));
}

// The whole path over a real socket: an idle peer makes the read time out
// after the wrapper's limit, closing the socket.
TEST_F(DialTest, IdleSocketTimesOutAfterReadWriteTimeOut) {
  internal::FreezeUptime(3000);
  Listener l;
  auto conn = Dial(nullptr, "tcp", l.Addr(), kConnectTimeout, 300ms);
  ASSERT_TRUE(conn.has_value());
  ASSERT_GE(l.Accept(), 0);
  lines_.clear();
  char buf[4];
  const auto start = steady_clock::now();
  auto r = (*conn)->Read(buf, sizeof buf, std::nullopt);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kTimeout);
  EXPECT_THAT(r.error().Message(), HasSubstr("i/o timeout"));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ((*conn)->Fd(), -1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("read timeout, closing;"));
}

// A port that answers on 127.0.0.1 while the same port on [::1] is a black
// hole: its listener's accept queue is full and never drained, so further
// connects there get no answer at all (their SYNs are dropped), as on a
// route that leads nowhere.
class DualStackPort {
 public:
  DualStackPort() {
    for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
      Close();
      v6_ = testsupport::TcpListener({.family = AF_INET6, .backlog = 0});
      if (!v6_.Ok()) continue;
      v4_ = testsupport::TcpListener({.port = v6_.Port()});
      if (!v4_.Ok()) continue;
      // Fill the IPv6 queue.
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = htons(static_cast<uint16_t>(v6_.Port()));
      filler_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) !=
          0) {
        continue;
      }
      port_ = v6_.Port();
    }
  }
  ~DualStackPort() { Close(); }
  int Port() const { return port_; }

 private:
  void Close() {
    v6_.Close();
    v4_.Close();
    if (filler_ >= 0) ::close(filler_);
    filler_ = -1;
  }
  testsupport::TcpListener v6_, v4_;
  int filler_ = -1;
  int port_ = 0;
};

// Names answered from a table instead of the system's resolver.
class LookupTest : public DialTest {
 protected:
  void SetUp() override {
    DialTest::SetUp();
    internal::SetLookupForTesting(
        [](const std::string& host) -> Result<std::vector<std::string>> {
          if (host == "both.test")
            return std::vector<std::string>{"::1", "127.0.0.1"};
          if (host == "v4first.test") {
            return std::vector<std::string>{"127.0.0.1", "::1"};
          }
          if (host == "slow.test") {
            // The lookup that never comes back in time; it captures
            // nothing, so it may outlive the test.
            std::this_thread::sleep_for(3s);
            return std::vector<std::string>{"127.0.0.1"};
          }
          return Unexpected(Error("no such host"));
        });
  }
  void TearDown() override {
    internal::SetLookupForTesting(nullptr);
    DialTest::TearDown();
  }
};

// With IPv6 and IPv4 addresses, a black-holed first family costs the
// fallback delay, not the connect time-out: IPv4 is tried beside it after
// 300 ms and wins. Without the fallback this dial would wait 30 s (half of
// the 60 s time-out) for [::1] first.
TEST_F(LookupTest, SecondFamilyIsTriedWhileTheFirstStillConnects) {
  DualStackPort port;
  ASSERT_NE(port.Port(), 0);
  const std::string v4 = "127.0.0.1:" + std::to_string(port.Port());
  for (const char* host : {"both.test", "v4first.test"}) {
    SCOPED_TRACE(host);
    const auto start = steady_clock::now();
    auto conn =
        Dial(nullptr, "tcp",
             std::string(host) + ":" + std::to_string(port.Port()), 60s, 0s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(dynamic_cast<TcpConn*>(conn->get())->RemoteAddress(), v4);
    EXPECT_LT(steady_clock::now() - start, 10s);
  }
  // The IPv4 network alone never tries IPv6; the IPv6 network alone meets
  // the black hole until its time-out.
  auto only4 = Dial(nullptr, "tcp4", "both.test:" + std::to_string(port.Port()),
                    60s, 0s);
  ASSERT_TRUE(only4.has_value()) << only4.error().Message();
  auto only6 = Dial(nullptr, "tcp6", "both.test:" + std::to_string(port.Port()),
                    500ms, 0s);
  ASSERT_FALSE(only6.has_value());
  EXPECT_EQ(only6.error().Message(),
            "dial tcp6 [::1]:" + std::to_string(port.Port()) + ": i/o timeout");
  EXPECT_EQ(only6.error().Kind(), ErrorKind::kTimeout);
}

// A first family that fails outright hands over at once; when both fail,
// the first family's error is the one reported.
TEST_F(LookupTest, FailedFirstFamilyHandsOverAndItsErrorIsReported) {
  Listener only_v4;
  auto conn = Dial(nullptr, "tcp",
                   "both.test:" + std::to_string(only_v4.Port()), 60s, 0s);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(dynamic_cast<TcpConn*>(conn->get())->RemoteAddress(),
            only_v4.Addr());

  const int closed = only_v4.Port();
  only_v4.CloseListener();
  auto none =
      Dial(nullptr, "tcp", "both.test:" + std::to_string(closed), 60s, 0s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "dial tcp [::1]:" + std::to_string(closed) +
                                        ": connect: connection refused");
  auto unknown = Dial(nullptr, "tcp", "nowhere.test:80", 60s, 0s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "dial tcp: lookup nowhere.test: no such host");
}

// The name lookup counts inside the connect time-out and inside the
// caller's deadline (the request's limit): a lookup that hangs ends the
// dial when either passes.
TEST_F(LookupTest, LookupCountsInsideTheTimeOutAndTheDeadline) {
  Listener l;
  const std::string addr = "slow.test:" + std::to_string(l.Port());
  auto by_timeout = Dial(nullptr, "tcp", addr, 200ms, 0s);
  ASSERT_FALSE(by_timeout.has_value());
  EXPECT_EQ(by_timeout.error().Message(),
            "dial tcp: lookup slow.test: i/o timeout");
  EXPECT_EQ(by_timeout.error().Kind(), ErrorKind::kTimeout);

  const auto start = steady_clock::now();
  DialContext ctx{steady_clock::now() + 200ms};
  auto by_deadline = Dial(&ctx, "tcp", addr, 30s, 0s);
  ASSERT_FALSE(by_deadline.has_value());
  EXPECT_EQ(by_deadline.error().Kind(), ErrorKind::kTimeout);
  EXPECT_LT(steady_clock::now() - start, 2s);
}

TEST(TcpConnTest, CloseWakesABlockedReader) {
  Listener l;
  auto conn = Dial(nullptr, "tcp", l.Addr(), kConnectTimeout, 0s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_GE(l.Accept(), 0);
  Result<size_t> r;
  std::thread reader([&] {
    char buf[4];
    r = (*conn)->Read(buf, sizeof buf, steady_clock::now() + 10s);
  });
  std::this_thread::sleep_for(100ms);
  const auto start = steady_clock::now();
  (*conn)->Close();
  reader.join();
  EXPECT_LT(steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kClosed);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("use of closed network connection"));
}

TEST(TcpConnTest, IdleCheckSeesThePeerLeave) {
  Listener l;
  auto conn = Dial(nullptr, "tcp", l.Addr(), kConnectTimeout, 0s);
  ASSERT_TRUE(conn.has_value());
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_FALSE((*conn)->IdleBroken());
  ::shutdown(peer, SHUT_WR);  // the server closes its idle end
  bool broken = false;
  for (int i = 0; i < 100 && !broken; ++i) {
    broken = (*conn)->IdleBroken();
    if (!broken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(broken);
  (*conn)->Close();
  EXPECT_TRUE((*conn)->IdleBroken());
}

TEST(UptimeTest, StartsAtOneAndCounts) {
  internal::FreezeUptime(1);
  internal::UnfreezeUptime();
  StartUptime();
  EXPECT_GE(Uptime(), 1u);
  const uint32_t before = Uptime();
  // Two seconds cover the tick that only starts the count in the worst case.
  std::this_thread::sleep_for(2100ms);
  EXPECT_GT(Uptime(), before);
}

}  // namespace
}  // namespace ox::net
