// The aggregator senders: the task that takes samples off the observation
// queue, encodes them and writes them to the aggregator, until the queue is
// closed.
//
// The binary sender packs each sample into datagrams of at most 508 bytes
// and spreads the samples of each second over its first 725 ms in 29-ms
// steps (the aggregator sums a second's values as they arrive, and a burst
// of datagrams at the top of every second could overflow its socket
// buffer). The text sender writes lines, cut into datagrams of whole lines
// once they reach 508 bytes. Both add the self-metric
// "agents.<program>.metrics_sent.count" (the sample's point count) to every
// sample with points, count their traffic and write a status line every ten
// minutes and when the queue closes, straight to the log output without a
// level tag:
//
//   sendGobsToAggregatorPacket(127.0.0.1:8034): cntMetrics=7  cntBytes=91
//   cntWrites=1  cntWriteErrors=0 (last error: <nil>)      (one line)
//
// Write failures are counted and kept as the last error, never retried and
// never waited on; the sender never blocks its producers beyond the queue's
// own capacity.
//
//   auto samples = MakeChan<Sample>(400);
//   auto done = MakeChan<int>(1);
//   std::thread t([&] { SendGobsToAggregator(samples, done, uri, name); });
//   ...
//   samples->Close();
//   done->Recv();  // everything received was handed to the client
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "metrics/client.h"
#include "metrics/sample.h"

namespace ox::metrics {

// The datagram and buffer sizes.
inline constexpr size_t kPacketSize = 508;         // binary datagram, text cut
inline constexpr size_t kTextBufferSize = 1016;    // text line buffer
inline constexpr size_t kStreamBufferSize = 7735;  // binary buffer on a stream

// Pacing of the binary datagram sender.
inline constexpr std::chrono::nanoseconds kPacingTick =
    std::chrono::milliseconds(29);
inline constexpr std::chrono::nanoseconds kPacingWindow =
    std::chrono::milliseconds(725);
inline constexpr std::chrono::nanoseconds kStatusInterval =
    std::chrono::minutes(10);

// What a sender runs on: its clock, where its status lines go, and the
// pause before the first pacing tick.
struct SenderEnv {
  Clock* clock = &Clock::Real();
  // The log output itself (date and time, no level tag), whatever the level.
  std::function<void(std::string_view)> print;
  // Empty: drawn uniformly from [0, 29 ms) by a generator seeded with the
  // current time in nanoseconds.
  std::optional<std::chrono::nanoseconds> start_offset;
};

// A sender's traffic since start or since the last status line.
struct SenderCounters {
  int64_t cnt_metrics = 0;       // observations encoded and sent or attempted
  int64_t cnt_bytes = 0;         // bytes of all datagrams or buffers attempted
  int64_t cnt_writes = 0;        // write attempts
  int64_t cnt_write_errors = 0;  // failed or short writes, dropped names
  Error last_err;
};

// "agents.<scrubbed program>.metrics_sent.count"; empty for an empty
// program name (no self-metric).
std::string SelfMetricName(std::string_view program);

// The binary sender: creates the client for `uri` (network "auto"); a
// failure is fatal ("unable to create client for <uri> : <error>", exit
// code 1). Runs the datagram loop for a packet-oriented client, else the
// stream loop. On every way out closes the client and puts 1 on `done`.
void SendGobsToAggregator(std::shared_ptr<Chan<Sample>> samples,
                          std::shared_ptr<Chan<int>> done, std::string_view uri,
                          std::string_view program, SenderEnv env = {});

// The datagram loop: paced as described above; returns once `samples` is
// closed and everything pending is sent. Returns the counters since the
// last status line (for tests).
SenderCounters SendGobsToAggregatorPacket(Chan<Sample>& samples, Client& client,
                                          std::string_view program,
                                          SenderEnv env = {});

// The stream loop: every sample is sent at once in buffers of up to
// kStreamBufferSize bytes; a failed write resets the client.
SenderCounters SendGobsToAggregatorStream(Chan<Sample>& samples, Client& client,
                                          std::string_view program,
                                          SenderEnv env = {});

namespace text {
// The text sender: as SendGobsToAggregator, with text lines. (The URI
// selector of selector.h bears the same name.)
void SendToAggregator(std::shared_ptr<Chan<Sample>> samples,
                      std::shared_ptr<Chan<int>> done, std::string_view uri,
                      std::string_view program, SenderEnv env = {});
}  // namespace text

// Its loop over an open client; returns the counters since the last
// status line (for tests).
SenderCounters SendTextToAggregatorLoop(Chan<Sample>& samples, Client& client,
                                        std::string_view program,
                                        SenderEnv env = {});

}  // namespace ox::metrics
