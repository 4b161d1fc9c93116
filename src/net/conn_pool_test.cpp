#include "net/conn_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"

namespace ox::net {
namespace {

using namespace std::chrono_literals;

// What a test sees of a connection it gave the pool.
struct Probe {
  int id = 0;
  bool closed = false;
  bool broken = false;  // what IdleBroken reports
};

// Closed by Close() or, as the agent's connections are, when destroyed.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~FakeConn() override { probe_->closed = true; }
  Result<size_t> Read(char*, size_t, Deadline) override { return 0; }
  Error Write(std::string_view, Deadline) override { return {}; }
  void Close() override { probe_->closed = true; }
  int Fd() const override { return -1; }
  bool IdleBroken() const override { return probe_->broken; }
  int Id() const { return probe_->id; }

 private:
  std::shared_ptr<Probe> probe_;
};

class ConnPoolTest : public ::testing::Test {
 protected:
  static constexpr auto kIdle = 90s;

  // A new connection and the probe that watches it.
  std::pair<ConnPtr, std::shared_ptr<Probe>> NewConn() {
    auto probe = std::make_shared<Probe>();
    probe->id = ++made_;
    return {std::make_unique<FakeConn>(probe), probe};
  }

  // Puts a new connection for `key` and returns its probe.
  std::shared_ptr<Probe> PutNew(const std::string& key) {
    auto [conn, probe] = NewConn();
    pool_.Put(key, std::move(conn));
    return probe;
  }

  // The id of the connection Get hands out for `key`, 0 for none. The test
  // keeps the connection, as a request would.
  int GetId(const std::string& key) {
    ConnPtr c = pool_.Get(key);
    if (!c) return 0;
    const int id = static_cast<FakeConn&>(*c).Id();
    taken_.push_back(std::move(c));
    return id;
  }

  FakeClock clock_;
  ConnPool pool_{kIdle, clock_};
  std::vector<ConnPtr> taken_;
  int made_ = 0;
};

TEST_F(ConnPoolTest, ReusesTheLatestConnectionOfItsDestination) {
  auto a1 = PutNew("a");
  auto a2 = PutNew("a");
  auto b1 = PutNew("b");
  EXPECT_EQ(GetId("c"), 0);
  EXPECT_EQ(GetId("a"), a2->id);
  EXPECT_EQ(GetId("a"), a1->id);
  EXPECT_EQ(GetId("a"), 0);
  EXPECT_EQ(GetId("b"), b1->id);
  EXPECT_FALSE(a1->closed || a2->closed || b1->closed);
}

TEST_F(ConnPoolTest, ConnectionsIdleForTheTimeOutAreClosed) {
  auto kept = PutNew("a");
  clock_.Advance(kIdle - 1ns);
  EXPECT_EQ(GetId("a"), kept->id);

  auto old = PutNew("a");
  clock_.Advance(kIdle);
  EXPECT_EQ(GetId("a"), 0);
  EXPECT_TRUE(old->closed);
}

// Expired connections of other destinations are closed by the next use of
// the pool, not only when their own destination asks again.
TEST_F(ConnPoolTest, SweepClosesExpiredConnectionsOfEveryDestination) {
  auto a = PutNew("a");
  auto b = PutNew("b");
  clock_.Advance(kIdle / 2);
  auto c = PutNew("c");
  clock_.Advance(kIdle / 2);
  EXPECT_EQ(GetId("d"), 0);
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
  EXPECT_FALSE(c->closed);
  EXPECT_EQ(GetId("c"), c->id);
}

TEST_F(ConnPoolTest, BrokenIdleConnectionsAreClosedAndSkipped) {
  auto good = PutNew("a");
  auto bad = PutNew("a");
  bad->broken = true;
  EXPECT_EQ(GetId("a"), good->id);
  EXPECT_TRUE(bad->closed);
  EXPECT_FALSE(good->closed);
}

TEST_F(ConnPoolTest, KeepsAtMostTwoPerDestination) {
  std::vector<std::shared_ptr<Probe>> probes;
  for (size_t i = 0; i < ConnPool::kMaxIdlePerKey + 1; ++i) {
    probes.push_back(PutNew("a"));
  }
  EXPECT_FALSE(probes[0]->closed);
  EXPECT_FALSE(probes[1]->closed);
  EXPECT_TRUE(probes[2]->closed);
}

// A full pool closes the connection that has idled longest to make room,
// and a destination new to the pool is kept.
TEST_F(ConnPoolTest, FullPoolEvictsTheOldest) {
  std::vector<std::shared_ptr<Probe>> probes;
  for (size_t i = 0; i < ConnPool::kMaxIdleTotal; ++i) {
    probes.push_back(PutNew("k" + std::to_string(i)));
    clock_.Advance(1ms);
  }
  auto extra = PutNew("new");
  EXPECT_TRUE(probes[0]->closed);
  EXPECT_FALSE(probes[1]->closed);
  EXPECT_FALSE(extra->closed);
  EXPECT_EQ(GetId("k0"), 0);
  EXPECT_EQ(GetId("new"), extra->id);
  EXPECT_EQ(GetId("k1"), probes[1]->id);
}

TEST_F(ConnPoolTest, ClearAndDestructionCloseEveryIdleConnection) {
  auto a = PutNew("a");
  auto b = PutNew("b");
  pool_.Clear();
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
  EXPECT_EQ(GetId("a"), 0);

  auto kept = std::make_shared<Probe>();
  {
    ConnPool pool(kIdle, clock_);
    pool.Put("a", std::make_unique<FakeConn>(kept));
  }
  EXPECT_TRUE(kept->closed);
}

}  // namespace
}  // namespace ox::net
