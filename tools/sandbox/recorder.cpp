/*
 * Keeps a bounded, mutex-guarded queue of received requests and lets callers block until enough of
 * them match a filter. Record appends an entry under the next number and wakes the waiters;
 * SetOutcome later fills in the status by that number; Wait copies the matches out. Entries enter
 * at the back and leave from the front or all together, so the numbers in the queue are
 * consecutive.
 */
#include "sandbox/recorder.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "sandbox/text.h"

namespace ox::sandbox {

std::string RecordedRequest::Header(std::string_view name) const {
  return FirstHeader(headers, name);
}

Json RecordedRequest::BodyJson() const { return ParseJson(body); }

Json RequestToJson(const RecordedRequest& r) {
  Json query = Json::object();
  for (const auto& [k, v] : r.query) query[k] = v;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    // Repeated headers are joined as HTTP allows.
    headers[k] =
        headers.contains(k) ? headers[k].get<std::string>() + ", " + v : v;
  }
  Json j = {{"seq", r.seq},
            {"time", UnixMillis(r.time)},
            {"method", r.method},
            {"path", r.path},
            {"target", r.target},
            {"query", std::move(query)},
            {"headers", std::move(headers)},
            {"body", r.body},
            {"wireBytes", r.wire_bytes},
            {"remotePort", r.remote_port},
            {"fault", r.fault},
            {"status", r.status}};
  if (!r.body_error.empty()) j["bodyError"] = r.body_error;
  return j;
}

std::vector<RecordedRequest> RequestLog::Wait(
    const RequestFilter& filter, size_t count,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<RecordedRequest> out;
  MutexLock lock(mu_);
  for (;;) {
    // The wait releases the lock, and entries may be dropped or cleared meanwhile, so each round
    // collects its matches afresh.
    out.clear();
    for (const auto& r : requests_) {
      if (Matches(r, filter)) out.push_back(r);
    }
    // A `count` of 0 is met on the first pass, which makes the call a plain snapshot.
    if (out.size() >= count || stopping_ ||
        std::chrono::steady_clock::now() >= deadline) {
      return out;
    }
    changed_.WaitUntil(lock, deadline);
  }
}

uint64_t RequestLog::Record(const Call& call, size_t wire_bytes,
                            std::string body_error, int remote_port,
                            uint64_t fault) {
  RecordedRequest r;
  r.time = std::chrono::system_clock::now();
  r.method = call.method;
  r.path = call.path;
  r.target = call.target;
  r.query = call.query;
  r.headers = call.headers;
  r.body = call.body;
  r.wire_bytes = wire_bytes;
  r.body_error = std::move(body_error);
  r.remote_port = remote_port;
  r.fault = fault;
  MutexLock lock(mu_);
  // Numbered under the same lock as the append, so queue order and number order agree; SetOutcome
  // relies on that.
  r.seq = next_seq_++;
  requests_.push_back(std::move(r));
  while (requests_.size() > max_requests_) requests_.pop_front();
  changed_.NotifyAll();
  return requests_.back().seq;
}

void RequestLog::SetOutcome(uint64_t seq, int status) {
  MutexLock lock(mu_);
  if (requests_.empty() || seq < requests_.front().seq) return;
  // With numbers 5, 6 and 7 queued, 6 gives index 1. The check above keeps this unsigned
  // subtraction from wrapping for dropped entries.
  const size_t i = seq - requests_.front().seq;
  if (i < requests_.size()) requests_[i].status = status;
}

void RequestLog::Clear() {
  MutexLock lock(mu_);
  // `next_seq_` runs on, so a late outcome for a cleared request can't land on a newer one.
  requests_.clear();
}

size_t RequestLog::ConnectionCount() const {
  std::set<int> ports;
  MutexLock lock(mu_);
  for (const auto& r : requests_) ports.insert(r.remote_port);
  return ports.size();
}

void RequestLog::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  changed_.NotifyAll();
}

bool RequestLog::Matches(const RecordedRequest& r, const RequestFilter& f) {
  return r.seq > f.since && (f.method.empty() || r.method == f.method) &&
         std::string_view(r.path).starts_with(f.path_prefix);
}

}  // namespace ox::sandbox
