#include "metrics/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <random>
#include <span>
#include <vector>

#include "core/exit.h"
#include "log/fatal.h"
#include "log/logger.h"
#include "metrics/encoding.h"

namespace ox::metrics {
namespace {

using std::chrono::nanoseconds;

void Print(const SenderEnv& env, std::string_view line) {
  if (env.print) {
    env.print(line);
  } else {
    log::Output(line);
  }
}

void PrintStatus(const SenderEnv& env, std::string_view loop,
                 std::string_view suffix, const Client& client,
                 const SenderCounters& c) {
  Print(env,
        fmt::format("{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  "
                    "cntWriteErrors={} (last error: {})",
                    loop, client.Addr(), suffix, c.cnt_metrics, c.cnt_bytes,
                    c.cnt_writes, c.cnt_write_errors, c.last_err));
}

// Adds the self-metric to a sample with points: how many it had before.
void AddSelfMetric(Sample& s, const std::string& self_name) {
  if (s.points.empty() || self_name.empty()) return;
  AddPoint(s, self_name, static_cast<double>(s.points.size()), 'c');
}

// Nanoseconds since the last whole second of the wall clock, and that
// second cut to 32 bits.
struct WallSecond {
  Ts second;
  int64_t ns;
};
WallSecond NowInSecond(const Clock& clock) {
  const auto since = clock.Now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return {static_cast<Ts>(secs.count()),
          std::chrono::duration_cast<nanoseconds>(since - secs).count()};
}

// Encodes samples into binary buffers of `buffer_size` bytes and writes
// them; shared by the datagram and the stream loop.
class BinarySender {
 public:
  BinarySender(Client& client, size_t buffer_size)
      : client_(client), buf_(buffer_size) {}

  void Send(const Sample& s) {
    GetObservationsInto(s, obs_);
    // One length byte carries the name in an entry: a longer name is
    // dropped and counted rather than written with a wrong length.
    const auto too_long = [](const Observation& o) {
      return o.name.size() > kMaxBinaryNameLength;
    };
    if (std::ranges::any_of(obs_, too_long)) {
      for (const Observation& o : obs_) {
        if (!too_long(o)) continue;
        ++counters.cnt_write_errors;
        counters.last_err = Errorf(
            "metric name of {} bytes is longer than {} bytes: observation "
            "dropped",
            o.name.size(), kMaxBinaryNameLength);
      }
      std::erase_if(obs_, too_long);
    }
    std::span<const Observation> rest(obs_);
    while (!rest.empty()) {
      const Binbuf b = EncodeObservationsBinbuf(rest, buf_);
      if (b.count == 0) {
        counters.last_err = Error("encodeObservationsBinbuf returned 0");
        return;
      }
      counters.cnt_metrics += static_cast<int64_t>(b.count);
      counters.cnt_bytes += static_cast<int64_t>(b.data.size());
      ++counters.cnt_writes;
      const WriteResult w = client_.Write(b.data);
      if (w.err) {
        ++counters.cnt_write_errors;
        counters.last_err = w.err;
        client_.Reset();
      } else if (w.n < b.data.size()) {
        ++counters.cnt_write_errors;
        counters.last_err = Errorf(
            "error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
            b.count, b.data.size(), w.n);
        client_.Reset();
      }
      rest = rest.subspan(b.count);
    }
  }

  SenderCounters counters;

 private:
  Client& client_;
  std::vector<char> buf_;
  std::vector<Observation> obs_;
};

// The datagram loop's pacing: samples of the current second wait in
// `pending_` and go out over the 29-ms ticks of the first 725 ms.
class PacketLoop {
 public:
  PacketLoop(Chan<Sample>& samples, Client& client, std::string_view program,
             SenderEnv env)
      : samples_(samples),
        client_(client),
        self_name_(SelfMetricName(program)),
        env_(std::move(env)),
        clock_(*env_.clock),
        sender_(client, kPacketSize) {}

  SenderCounters Run() {
    auto status_next = clock_.SteadyNow() + kStatusInterval;
    nanoseconds offset;
    if (env_.start_offset) {
      offset = *env_.start_offset;
    } else {
      std::mt19937_64 rng(
          static_cast<uint64_t>(std::chrono::duration_cast<nanoseconds>(
                                    clock_.Now().time_since_epoch())
                                    .count()));
      offset = nanoseconds(std::uniform_int_distribution<int64_t>(
          0, kPacingTick.count() - 1)(rng));
    }
    clock_.SleepUntil(clock_.SteadyNow() + offset);
    auto tick_next = clock_.SteadyNow() + kPacingTick;
    for (;;) {
      // Timers first, so that a flood of samples cannot starve them.
      const auto now = clock_.SteadyNow();
      if (now >= tick_next) {
        OnTick();
        while (tick_next <= now) tick_next += kPacingTick;  // missed: skipped
      }
      if (now >= status_next) {
        PrintStatus(env_, "sendGobsToAggregatorPacket", "", client_,
                    sender_.counters);
        sender_.counters = {};
        while (status_next <= now) status_next += kStatusInterval;
      }
      // A tick finds nothing to do while nothing is pending, so the loop
      // sleeps through those and wakes for the next sample; the ticks keep
      // their places on the 29-ms grid, so pacing is the same as if it had
      // woken for every one. An idle agent thus wakes a few times a second
      // instead of 34.
      const auto wake =
          pending_.empty() ? status_next : std::min(tick_next, status_next);
      if (clock_.SelectUntil({&samples_}, wake) != 0) continue;
      if (pending_.empty()) {
        // The ticks slept through would have found nothing to do.
        const auto woke = clock_.SteadyNow();
        while (tick_next <= woke) tick_next += kPacingTick;
      }
      auto got = samples_.TryRecv();
      if (got.Closed()) {
        Drain(true, nanoseconds(0));
        PrintStatus(env_, "sendGobsToAggregatorPacket", " (exiting)", client_,
                    sender_.counters);
        return sender_.counters;
      }
      if (got) OnSample(std::move(*got.value));
    }
  }

 private:
  void OnTick() {
    const int64_t ns = NowInSecond(clock_).ns;
    if (ns > kPacingTick.count()) {
      Drain(ns > kPacingWindow.count(), nanoseconds(ns) - kPacingTick);
    }
  }

  void OnSample(Sample s) {
    AddSelfMetric(s, self_name_);
    const WallSecond now = NowInSecond(clock_);
    if (s.timestamp < now.second) {
      sender_.Send(s);  // late: its second is over
    } else if (now.ns < kPacingWindow.count()) {
      queued_this_second_ += static_cast<int64_t>(s.points.size());
      pending_.push_back(std::move(s));
    } else {
      // The last 275 ms: whatever waits goes now, the second's count
      // feeds the average, and this sample goes at once.
      if (!pending_.empty()) Drain(true, nanoseconds(0));
      if (queued_this_second_ != 0) {
        average_ =
            (static_cast<double>(queued_this_second_) + 14 * average_) / 15;
        queued_this_second_ = 0;
      }
      sender_.Send(s);
    }
  }

  // Sends pending samples: all of them on a full flush, else about as many
  // observations as the average spreads over the window up to `elapsed`,
  // at most the per-tick cap more than already sent, and at least one
  // sample.
  void Drain(bool full, nanoseconds elapsed) {
    if (pending_.empty()) return;
    if (full) {
      for (const Sample& s : pending_) sender_.Send(s);
      pending_.clear();
      sent_this_second_ = 0;
      return;
    }
    const int64_t cap = (static_cast<int64_t>(3 * average_) + 25) / 50;
    const auto behind = static_cast<int64_t>(
        static_cast<double>(elapsed.count()) /
            static_cast<double>(kPacingWindow.count()) * average_ -
        static_cast<double>(sent_this_second_));
    const int64_t limit = sent_this_second_ + std::min(cap, behind);
    while (!pending_.empty()) {
      sent_this_second_ += static_cast<int64_t>(pending_.front().points.size());
      sender_.Send(pending_.front());
      pending_.pop_front();
      if (sent_this_second_ >= limit) break;
    }
  }

  Chan<Sample>& samples_;
  Client& client_;
  const std::string self_name_;
  const SenderEnv env_;
  Clock& clock_;
  BinarySender sender_;

  std::deque<Sample> pending_;
  int64_t sent_this_second_ = 0;
  int64_t queued_this_second_ = 0;
  double average_ = 100;
};

// Hands each sample to `on_sample` and calls `on_status` every ten
// minutes, until the queue is closed.
template <typename OnSample, typename OnStatus>
void SampleLoop(Chan<Sample>& samples, Clock& clock, OnSample on_sample,
                OnStatus on_status) {
  auto status_next = clock.SteadyNow() + kStatusInterval;
  for (;;) {
    const auto now = clock.SteadyNow();
    if (now >= status_next) {
      on_status();
      while (status_next <= now) status_next += kStatusInterval;
    }
    if (clock.SelectUntil({&samples}, status_next) != 0) continue;
    auto got = samples.TryRecv();
    if (got.Closed()) return;
    if (got) on_sample(*got.value);
  }
}

// The sending task's exit on every way out: client closed, token given.
struct SenderExit {
  std::unique_ptr<Client>& client;
  std::shared_ptr<Chan<int>>& done;
  ~SenderExit() {
    if (client) (void)client->Close();
    done->TrySend(1);
  }
};

std::unique_ptr<Client> CreateClientOrDie(std::string_view uri,
                                          const SenderEnv& env) {
  auto c = NewClient("auto", uri);
  if (!c) {
    FatalExit(log::kFatalExitCode, [&] {
      Print(env, log::Sprintln("unable to create client for", uri, ":",
                               c.error().Message()));
    });
  }
  return std::move(*c);
}

}  // namespace

std::string SelfMetricName(std::string_view program) {
  if (program.empty()) return "";
  return fmt::format("agents.{}.metrics_sent.count",
                     ScrubMetricNameComponent(program));
}

SenderCounters SendGobsToAggregatorPacket(Chan<Sample>& samples, Client& client,
                                          std::string_view program,
                                          SenderEnv env) {
  return PacketLoop(samples, client, program, std::move(env)).Run();
}

SenderCounters SendGobsToAggregatorStream(Chan<Sample>& samples, Client& client,
                                          std::string_view program,
                                          SenderEnv env) {
  const std::string self_name = SelfMetricName(program);
  BinarySender sender(client, kStreamBufferSize);
  SampleLoop(
      samples, *env.clock,
      [&](Sample& s) {
        AddSelfMetric(s, self_name);
        sender.Send(s);
      },
      [&] {
        PrintStatus(env, "sendGobsToAggregatorStream", "", client,
                    sender.counters);
        sender.counters = {};
      });
  PrintStatus(env, "sendGobsToAggregatorStream", " (exiting)", client,
              sender.counters);
  return sender.counters;
}

void SendGobsToAggregator(std::shared_ptr<Chan<Sample>> samples,
                          std::shared_ptr<Chan<int>> done, std::string_view uri,
                          std::string_view program, SenderEnv env) {
  std::unique_ptr<Client> client;
  SenderExit exit{client, done};
  client = CreateClientOrDie(uri, env);
  if (client->IsPacketOriented()) {
    SendGobsToAggregatorPacket(*samples, *client, program, std::move(env));
  } else {
    SendGobsToAggregatorStream(*samples, *client, program, std::move(env));
  }
}

SenderCounters SendTextToAggregatorLoop(Chan<Sample>& samples, Client& client,
                                        std::string_view program,
                                        SenderEnv env) {
  const std::string self_name = SelfMetricName(program);
  SenderCounters c;
  std::string buf;
  buf.reserve(kTextBufferSize);
  std::vector<Observation> obs;
  auto send = [&] {
    c.cnt_bytes += static_cast<int64_t>(buf.size());
    ++c.cnt_writes;
    const WriteResult w = client.Write(buf);
    if (w.err) {
      ++c.cnt_write_errors;
      c.last_err = w.err;
    } else if (w.n < buf.size()) {
      ++c.cnt_write_errors;
      c.last_err =
          Errorf("error sending packet ({} bytes) to aggregator: sent {} bytes",
                 buf.size(), w.n);
    }
    buf.clear();
  };
  SampleLoop(
      samples, *env.clock,
      [&](Sample& s) {
        if (s.points.empty()) return;
        AddSelfMetric(s, self_name);
        GetObservationsInto(s, obs);
        for (const Observation& o : obs) {
          EncodeObservation(o, buf);
          ++c.cnt_metrics;
          // Whole lines only: a datagram is cut once it reaches the packet
          // size, without the last line's line feed.
          if (buf.size() < kPacketSize) {
            buf += '\n';
          } else {
            send();
          }
        }
        if (!buf.empty()) send();
      },
      [&] {
        PrintStatus(env, "SendToAggregator", "", client, c);
        c = {};
      });
  PrintStatus(env, "SendToAggregator", " (exiting)", client, c);
  return c;
}

namespace text {

void SendToAggregator(std::shared_ptr<Chan<Sample>> samples,
                      std::shared_ptr<Chan<int>> done, std::string_view uri,
                      std::string_view program, SenderEnv env) {
  std::unique_ptr<Client> client;
  SenderExit exit{client, done};
  client = CreateClientOrDie(uri, env);
  if (!client->IsPacketOriented()) {
    log::Panic("plain over unix socket not yet supported");
  }
  SendTextToAggregatorLoop(*samples, *client, program, std::move(env));
}

}  // namespace text
}  // namespace ox::metrics
