// The sandbox's request log: each request as it came, which fault it got
// and how it ended; tests wait on it for requests to arrive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "sandbox/module.h"
#include "sandbox/sandbox.h"

namespace ox::sandbox {

class RequestLog {
 public:
  // Keeps the last `max_requests` (at least one).
  explicit RequestLog(size_t max_requests)
      : max_requests_(std::max<size_t>(max_requests, 1)) {}

  // Records `call`; its sequence number.
  uint64_t Record(const Call& call, size_t wire_bytes, std::string body_error,
                  int remote_port, uint64_t fault) EXCLUDES(mu_);
  // How the request ended: the status sent, or -1 when its connection
  // was closed without an answer.
  void SetOutcome(uint64_t seq, int status) EXCLUDES(mu_);
  // Waits up to `timeout` for `count` requests that match `filter` (no
  // longer once stopped); the matches at the end.
  std::vector<RecordedRequest> Wait(const RequestFilter& filter, size_t count,
                                    std::chrono::milliseconds timeout) const
      EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  // How many connections the recorded requests came on.
  size_t ConnectionCount() const EXCLUDES(mu_);
  // Ends every wait for good: the sandbox is stopping.
  void Stop() EXCLUDES(mu_);

 private:
  static bool Matches(const RecordedRequest& r, const RequestFilter& f);

  const size_t max_requests_;
  mutable Mutex mu_;
  // Signalled when a request is recorded or the sandbox stops.
  mutable CondVar changed_;
  std::deque<RecordedRequest> requests_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace ox::sandbox
