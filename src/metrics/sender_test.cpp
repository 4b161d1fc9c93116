// The senders: what reaches a real UDP listener on loopback in both
// encodings, the pacing of the binary datagram loop on a fake clock, the
// counters and status lines, and the URI selection.
#include "metrics/sender.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "metrics/encoding.h"
#include "metrics/selector.h"
#include "sandbox/aggregator.h"
#include "support/log_capture.h"
#include "support/udp_listener.h"

namespace ox::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kProgram[] = "ox-rivur-izodida";
constexpr char kSelf[] = "agents.ox_rivur_izodida.metrics_sent.count";
const Ts kSecond =
    static_cast<Ts>(std::chrono::floor<std::chrono::seconds>(
                        FakeClock::kDefaultStart.time_since_epoch())
                        .count());

using ::ox::metrics::testing::Listener;

// Records every write; fails them all while `fail` is set, or writes only
// `short_by` bytes less.
class RecordingClient final : public Client {
 public:
  std::string Addr() const override { return "rec:1"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view data) override {
    MutexLock lock(mu);
    writes.emplace_back(data);
    if (fail) return {0, Error("write udp rec:1: no buffer space available")};
    return {data.size() - std::min(short_by, data.size()), Error()};
  }
  size_t Count() {
    MutexLock lock(mu);
    return writes.size();
  }
  std::vector<std::string> Writes() {
    MutexLock lock(mu);
    return writes;
  }

  Mutex mu;
  std::vector<std::string> writes GUARDED_BY(mu);
  bool fail = false;
  size_t short_by = 0;
  int resets = 0;
};

Sample MakeSample(Ts ts, std::map<std::string, double> points,
                  uint64_t host = 12) {
  Sample s{.host = host, .timestamp = ts};
  for (const auto& [name, v] : points) AddPoint(s, name, v, 'd');
  return s;
}

Sample Points(Ts ts, int n, size_t name_length = 10) {
  Sample s{.host = 12, .timestamp = ts};
  for (int i = 0; i < n; ++i) {
    std::string name = "m" + std::to_string(i);
    name.resize(name_length, 'x');
    AddPoint(s, name, i, 'c');
  }
  return s;
}

std::vector<sandbox::AggrObservation> DecodeAll(
    const std::vector<std::string>& datagrams, bool binary) {
  std::vector<sandbox::AggrObservation> out;
  for (const auto& d : datagrams) {
    auto obs = binary ? sandbox::DecodeBinaryDatagram(d)
                      : sandbox::DecodeTextDatagram(d);
    EXPECT_TRUE(obs) << obs.error().Message();
    if (obs) out.insert(out.end(), obs->begin(), obs->end());
  }
  return out;
}

TEST(BinarySenderTest, DatagramsDecodeBackIntoTheObservationsSent) {
  Listener l;
  auto samples = MakeChan<Sample>(400);
  auto done = MakeChan<int>(1);
  std::vector<std::string> lines;
  std::thread t([&] {
    SendGobsToAggregator(
        samples, done, l.Addr(), kProgram,
        {.print = [&](std::string_view s) { lines.emplace_back(s); },
         .start_offset = 0ns});
  });
  // Stamped with a past second: sent at once, not paced.
  const Ts past = Now() - 5;
  samples->Send(MakeSample(
      past, {{"agents.a", 1.5}, {"agents.b", 1e21}, {"agents.c", -0.25}}, 77));
  samples->Send(Sample{.host = 77, .timestamp = past});  // no points: nothing
  samples->Close();
  ASSERT_EQ(done->RecvFor(10s).value, 1);
  t.join();

  auto datagrams = l.Drain();
  ASSERT_EQ(datagrams.size(), 1u);
  auto obs = DecodeAll(datagrams, true);
  ASSERT_EQ(obs.size(), 4u);
  std::map<std::string, sandbox::AggrObservation> by_name;
  for (const auto& o : obs) {
    EXPECT_EQ(o.host, 77u);
    EXPECT_EQ(o.ts, past);
    by_name[o.name] = o;
  }
  EXPECT_EQ(by_name["agents.a"].value, 1.5);
  EXPECT_EQ(by_name["agents.a"].type, 'd');
  EXPECT_EQ(by_name["agents.b"].value, 1e21);
  EXPECT_EQ(by_name["agents.c"].value, -0.25);
  EXPECT_EQ(by_name[kSelf].value, 3);
  EXPECT_EQ(by_name[kSelf].type, 'c');
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "sendGobsToAggregatorPacket(" + l.Addr() +
                ") (exiting): cntMetrics=4  cntBytes=" +
                std::to_string(datagrams[0].size()) +
                "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)");
}

TEST(BinarySenderTest, LargeSampleIsSplitAcrossDatagrams) {
  // No program name, so no self-metric: 28 points with 30-byte names go
  // out as 12, 12 and 4 entries (a full datagram is 16 + 12 x 40 = 496).
  Listener l;
  auto client = NewClient("auto", l.Addr());
  ASSERT_TRUE(client);
  auto samples = MakeChan<Sample>(1);
  samples->Send(Points(Now() - 1, 28, 30));
  samples->Close();
  SenderCounters c = SendGobsToAggregatorPacket(
      *samples, **client, "",
      {.print = [](std::string_view) {}, .start_offset = 0ns});
  EXPECT_EQ(c.cnt_metrics, 28);
  EXPECT_EQ(c.cnt_writes, 3);
  EXPECT_EQ(c.cnt_bytes, 496 + 496 + 16 + 4 * 40);
  auto datagrams = l.Drain();
  std::vector<size_t> sizes;
  for (const auto& d : datagrams) sizes.push_back(d.size());
  EXPECT_THAT(sizes, ElementsAre(496, 496, 176));
  EXPECT_EQ(DecodeAll(datagrams, true).size(), 28u);
}

TEST(BinarySenderTest, FailuresAreCountedAndNeverStopTheSender) {
  const struct {
    std::string what;
    bool fail;
    size_t short_by;
    std::string want_error;
  } cases[] = {
      {"write error", true, 0, "no buffer space available"},
      {"short write", false, 1,
       "error sending gob (12 obs 496 bytes) to aggregator: sent 495 bytes"},
  };
  for (const auto& c : cases) {
    RecordingClient client;
    client.fail = c.fail;
    client.short_by = c.short_by;
    auto samples = MakeChan<Sample>(10);
    samples->Send(Points(Now() - 1, 28, 30));
    samples->Close();
    SenderCounters got = SendGobsToAggregatorPacket(
        *samples, client, "",
        {.print = [](std::string_view) {}, .start_offset = 0ns});
    EXPECT_EQ(client.Count(), 3u) << c.what;  // the rest is still sent
    EXPECT_EQ(got.cnt_writes, 3) << c.what;
    EXPECT_EQ(got.cnt_write_errors, 3) << c.what;
    EXPECT_EQ(client.resets, 3) << c.what;
    if (c.short_by == 0) {
      EXPECT_THAT(got.last_err.Message(), HasSubstr(c.want_error)) << c.what;
    } else {
      // The last of the three datagrams is the short one of 4 entries.
      EXPECT_EQ(got.last_err.Message(),
                "error sending gob (4 obs 176 bytes) to aggregator: sent 175 "
                "bytes");
    }
  }
}

TEST(BinarySenderTest, NameTooLongForTheEntryIsDroppedAndCounted) {
  RecordingClient client;
  auto samples = MakeChan<Sample>(10);
  Sample s = Points(Now() - 1, 2);
  AddPoint(s, std::string(256, 'n'), 1, 'g');
  samples->Send(std::move(s));
  samples->Close();
  SenderCounters got = SendGobsToAggregatorPacket(
      *samples, client, kProgram,
      {.print = [](std::string_view) {}, .start_offset = 0ns});
  ASSERT_EQ(client.Count(), 1u);
  auto obs = DecodeAll(client.Writes(), true);
  ASSERT_EQ(obs.size(), 3u);  // two points and the self-metric
  for (const auto& o : obs) EXPECT_LE(o.name.size(), 255u);
  EXPECT_EQ(got.cnt_metrics, 3);
  EXPECT_EQ(got.cnt_write_errors, 1);
  EXPECT_EQ(got.last_err.Message(),
            "metric name of 256 bytes is longer than 255 bytes: observation "
            "dropped");
}

// The datagram loop on a fake clock that starts on a whole second, with
// ticks at 29 ms, 58 ms, ... after it.
class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] {
      result_ = SendGobsToAggregatorPacket(*samples_, client_, kProgram,
                                           {.clock = &clock_,
                                            .print =
                                                [this](std::string_view s) {
                                                  MutexLock lock(mu_);
                                                  lines_.emplace_back(s);
                                                },
                                            .start_offset = 0ns});
    });
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }
  void TearDown() override {
    samples_->Close();
    loop_.join();
  }
  // Hands `s` to the loop and waits until it has dealt with it.
  void Put(Sample s) {
    ASSERT_TRUE(samples_->Send(std::move(s)));
    Settle();
  }
  void Settle() {
    while (samples_->size() != 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }
  // Advances to `t` after the starting second in 29-ms ticks; returns the
  // number of datagrams written at each tick.
  std::vector<size_t> TickTo(std::chrono::milliseconds t) {
    std::vector<size_t> per_tick;
    while (elapsed_ + 29ms <= t) {
      const size_t before = client_.Count();
      clock_.Advance(29ms);
      elapsed_ += 29ms;
      EXPECT_TRUE(clock_.AwaitSleepers(1));
      per_tick.push_back(client_.Count() - before);
    }
    return per_tick;
  }
  std::vector<std::string> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }

  FakeClock clock_;
  RecordingClient client_;
  std::shared_ptr<Chan<Sample>> samples_ = MakeChan<Sample>(400);
  std::thread loop_;
  SenderCounters result_;
  std::chrono::milliseconds elapsed_{0};
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(PacingTest, SamplesOfTheWindowAreSpreadOverTicksWithinTheCap) {
  // A late sample goes out at once, even at the start of the second.
  Put(Points(kSecond - 1, 3));
  EXPECT_EQ(client_.Count(), 1u);

  TickTo(400ms);  // ticks with nothing pending send nothing
  EXPECT_EQ(client_.Count(), 1u);
  // 40 samples of one point each (two observations with the self-metric)
  // arrive at 377 ms: well behind the average of 100 a second, so each
  // tick is held to the cap, (3 x 100 + 25) / 50 = 6 observations: three
  // samples, one datagram each.
  for (int i = 0; i < 40; ++i) Put(Points(kSecond, 1));
  EXPECT_EQ(client_.Count(), 1u);
  const std::vector<size_t> window = TickTo(700ms);
  ASSERT_EQ(window.size(), 11u);  // ticks at 406 ... 696 ms
  for (size_t n : window) EXPECT_EQ(n, 3u);
  EXPECT_EQ(client_.Count(), 1u + 33u);
  // The tick at 725 ms is still in the window; the first one after it
  // flushes the rest.
  EXPECT_THAT(TickTo(754ms), ElementsAre(3u, 4u));
  EXPECT_EQ(client_.Count(), 41u);

  // In the last 275 ms a sample of the current second goes at once.
  Put(Points(kSecond, 2));
  EXPECT_EQ(client_.Count(), 42u);
}

TEST_F(PacingTest, TicksAtTheAverageRateWhenOnTime) {
  // At 0 ms: 25 samples of one point (50 observations). At the tick of
  // 58 ms, 29 ms into the window, the average of 100 a second allows 4:
  // two samples; then two more at every tick.
  for (int i = 0; i < 25; ++i) Put(Points(kSecond, 1));
  EXPECT_THAT(TickTo(145ms), ElementsAre(0u, 2u, 2u, 2u, 2u));
}

TEST_F(PacingTest, StatusLineEveryTenMinutesThenCountersStartAgain) {
  client_.fail = true;
  Put(Points(kSecond - 1, 1));
  client_.fail = false;
  clock_.Advance(10min);
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  Put(Points(kSecond, 1));  // a past second by now: sent at once
  samples_->Close();
  loop_.join();
  loop_ = std::thread([] {});
  EXPECT_THAT(
      Lines(),
      ElementsAre(
          "sendGobsToAggregatorPacket(rec:1): cntMetrics=2  cntBytes=88  "
          "cntWrites=1  cntWriteErrors=1 (last error: write udp rec:1: no "
          "buffer space available)",
          "sendGobsToAggregatorPacket(rec:1) (exiting): cntMetrics=2  "
          "cntBytes=88  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"));
}

TEST(TextSenderTest, DatagramsHoldWholeLinesCutAt508Bytes) {
  Listener l;
  auto samples = MakeChan<Sample>(10);
  auto done = MakeChan<int>(1);
  // 40 points with 20-byte names: lines of about 30 bytes, so a sample
  // needs three datagrams.
  Sample big = Points(Now(), 40, 20);
  samples->Send(big);
  samples->Send(Sample{.host = 12, .timestamp = Now()});  // ignored
  samples->Close();
  std::vector<std::string> lines;
  text::SendToAggregator(
      samples, done, l.Addr(), kProgram,
      {.print = [&](std::string_view s) { lines.emplace_back(s); }});
  EXPECT_EQ(done->TryRecv().value, 1);

  auto datagrams = l.Drain();
  ASSERT_EQ(datagrams.size(), 3u);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const std::string& d = datagrams[i];
    if (i + 1 < datagrams.size()) {
      // Cut once it reached 508 bytes, without the last line's feed.
      EXPECT_GE(d.size(), 508u);
      EXPECT_LT(d.size() - d.rfind('\n'), 40u);
      EXPECT_NE(d.back(), '\n');
    } else {
      EXPECT_EQ(d.back(), '\n');  // the end of the sample
    }
  }
  auto obs = DecodeAll(datagrams, false);
  ASSERT_EQ(obs.size(), 41u);
  std::map<std::string, double> got;
  for (const auto& o : obs) {
    EXPECT_EQ(o.host, 12u);
    got[o.name] = o.value;
  }
  EXPECT_EQ(got[kSelf], 40);
  for (const auto& [name, p] : big.points) EXPECT_EQ(got[name], p.value);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("SendToAggregator(" + l.Addr() +
                                  ") (exiting): cntMetrics=41  cntBytes="));
  EXPECT_THAT(lines[0],
              HasSubstr("  cntWrites=3  cntWriteErrors=0 (last error: <nil>)"));
}

TEST(TextSenderTest, ShortWriteIsCountedWithoutReset) {
  RecordingClient client;
  client.short_by = 2;
  auto samples = MakeChan<Sample>(10);
  samples->Send(MakeSample(Now(), {{"a.b", 3}}, 0));
  samples->Close();
  SenderCounters c = SendTextToAggregatorLoop(
      *samples, client, "", {.print = [](std::string_view) {}});
  EXPECT_THAT(client.Writes(), ElementsAre("a.b 3 d\n"));
  EXPECT_EQ(c.cnt_write_errors, 1);
  EXPECT_EQ(c.last_err.Message(),
            "error sending packet (8 bytes) to aggregator: sent 6 bytes");
  EXPECT_EQ(client.resets, 0);
}

using testsupport::LogCapture;

TEST(SelectAggregatorURITest, DefaultListIgnoresTheUnixSocketAtOnce) {
  LogCapture log;
  Listener l;
  FakeClock clock;  // never advanced: no retry may wait
  auto uri = SelectAggregatorURI(
      {"/var/run/ombrivex/ox-aggregator/ipc.gob", l.Addr()}, clock);
  EXPECT_EQ(uri, l.Addr());
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("] Ignoring aggregator URI "
                              "/var/run/ombrivex/ox-aggregator/ipc.gob: "
                              "socket type not supported by OS\n"));
  EXPECT_THAT(text, HasSubstr("] Using aggregator URI " + l.Addr() + "\n"));
  EXPECT_LT(text.find("Ignoring"), text.find("Using"));
}

TEST(SelectAggregatorURITest, RetriesShareTheFourSecondBudget) {
  LogCapture log;
  Listener l;
  FakeClock clock;
  std::optional<std::string> uri;
  std::atomic<bool> finished = false;
  std::thread t([&] {
    uri = SelectAggregatorURI(
        {"run/ox-aggregator/ipc.gob", "also:bad:uri", "/abs/ipc.gob", l.Addr()},
        clock);
    finished = true;
  });
  int waits = 0;
  while (!finished) {
    if (!clock.AwaitSleepers(1, 50ms)) continue;
    clock.Advance(300ms);
    ++waits;
  }
  t.join();
  EXPECT_EQ(uri, l.Addr());
  // Tries at 0, 0.3, ... 3.9 s and a last one at 4.2 s; the second bad URI
  // then gets a single try, without waiting.
  EXPECT_EQ(waits, 14);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI "
                              "run/ox-aggregator/ipc.gob: address "
                              "run/ox-aggregator/ipc.gob: missing port in "
                              "address\n"));
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI also:bad:uri: "));
  EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI /abs/ipc.gob: socket "
                              "type not supported by OS\n"));
  EXPECT_THAT(text, HasSubstr("Using aggregator URI " + l.Addr()));
}

TEST(SendToAggregatorTest, AllBadEndsTheProcessWithTheFatalLine) {
  EXPECT_EXIT(
      {
        runtime::Checkin checkin;
        SendToAggregator({"/a.sock", "/b.sock"}, true, kProgram,
                         MakeChan<Sample>(1), MakeChan<int>(1), checkin);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] .*No valid aggregator URIs");
}

}  // namespace
}  // namespace ox::metrics
