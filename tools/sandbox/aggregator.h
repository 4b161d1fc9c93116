// The sandbox as the local aggregator: a UDP listener on loopback that takes
// the agent's metric datagrams in either encoding, keeps the latest value
// of every metric and a bounded record of what arrived.
//
//   AggregatorService& ag = sb.Aggregator();      // started by Sandbox::Start
//   agent args: --aggr-uri=127.0.0.1:<sb.AggregatorPort()>
//   ag.WaitForObservations("agents.x.api.total.req_count", 3, 5s);
//   auto latest = ag.Latest();                    // name -> newest value
//
// A datagram is binary when its first two bytes (big-endian) equal its
// length and it decodes whole; anything else is read as text lines
// "[host] name value type"; an empty one is a sender's probe and only
// counted. Malformed datagrams are counted and dropped;
// nothing in a datagram is trusted beyond its own length.
//
// Control: GET /_sandbox/state has "aggregator" with the counters and the
// latest values; POST /_sandbox/reset forgets them.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "sandbox/module.h"

namespace ox::sandbox {

// One observation as the aggregator decoded it. Text lines carry no time
// stamp (ts 0); a timing ("t", sent as microseconds) is given back in the
// sender's unit.
struct AggrObservation {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::string name;
  double value = 0;
  char type = 0;
  bool binary = false;
  std::chrono::system_clock::time_point received;
};

// Decoders of one datagram, usable on their own (tests of the agent's
// encoders read through them). Errors name what is wrong, never echo bytes.
Result<std::vector<AggrObservation>> DecodeBinaryDatagram(std::string_view d);
Result<std::vector<AggrObservation>> DecodeTextDatagram(std::string_view d);
// Binary when the length field matches and it decodes, else text.
Result<std::vector<AggrObservation>> DecodeDatagram(std::string_view d);

class AggregatorService final : public Module {
 public:
  AggregatorService();
  ~AggregatorService() override;  // Stop()

  // Binds 127.0.0.1:`port` (0: a free port) for UDP and receives on a
  // thread of its own; returns the port.
  Result<int> Start(int port);
  void Stop();
  int Port() const;

  std::string Name() const override { return "aggregator"; }
  void Register(Router& router) override {}
  Json State() const override;
  void Reset() override;

  // Observations received, oldest first (the newest kMaxRecorded).
  std::vector<AggrObservation> Observations() const;
  // The newest observation of each name.
  std::map<std::string, AggrObservation> Latest() const;
  size_t Datagrams() const;
  size_t Malformed() const;
  // Waits until `count` observations named `name` have arrived in total.
  bool WaitForObservations(const std::string& name, size_t count,
                           std::chrono::milliseconds timeout) const;
  // Handles one datagram as if received (the receive thread calls it).
  void Receive(std::string_view datagram);

  static constexpr size_t kMaxRecorded = 20000;
  static constexpr size_t kMaxNames = 2000;

 private:
  mutable Mutex mu_;
  mutable CondVar changed_;
  std::deque<AggrObservation> recorded_ GUARDED_BY(mu_);
  std::map<std::string, AggrObservation> latest_ GUARDED_BY(mu_);
  std::map<std::string, size_t> counts_ GUARDED_BY(mu_);
  size_t datagrams_ GUARDED_BY(mu_) = 0;  // probes (empty) not counted
  size_t probes_ GUARDED_BY(mu_) = 0;
  size_t malformed_ GUARDED_BY(mu_) = 0;
  size_t binary_datagrams_ GUARDED_BY(mu_) = 0;
  size_t text_datagrams_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ox::sandbox
