#include "net/conn_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ox::net {

ConnPool::ConnPool(std::chrono::nanoseconds idle_timeout, Clock& clock)
    : idle_timeout_(idle_timeout), clock_(clock) {}

ConnPool::~ConnPool() { Clear(); }

ConnPtr ConnPool::Get(const std::string& key) {
  for (;;) {
    std::vector<ConnPtr> expired;
    ConnPtr got;
    {
      MutexLock lock(mu_);
      const auto now = clock_.SteadyNow();
      SweepLocked(now, expired);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      // An emptied list stays, so that putting the connection back costs
      // no allocation (SweepLocked bounds how many stay).
      IdleConn ic = std::move(it->second.back());
      it->second.pop_back();
      --total_;
      if (now - ic.since < idle_timeout_) {
        got = std::move(ic.conn);
      } else {
        expired.push_back(std::move(ic.conn));
      }
    }
    for (auto& c : expired) c->Close();
    if (!got) continue;
    // Readable while idle: the server closed it or sent bytes nobody
    // asked for; either way it can't carry a request.
    if (!got->IdleBroken()) return got;
    got->Close();
  }
}

void ConnPool::Put(const std::string& key, ConnPtr conn) {
  std::vector<ConnPtr> drop;
  {
    MutexLock lock(mu_);
    const auto now = clock_.SteadyNow();
    SweepLocked(now, drop);
    auto found = idle_.find(key);
    if (found != idle_.end() && found->second.size() >= kMaxIdlePerKey) {
      drop.push_back(std::move(conn));
    } else {
      if (total_ >= kMaxIdleTotal) EvictOldestLocked(drop);
      if (found == idle_.end()) found = idle_.try_emplace(key).first;
      found->second.push_back({std::move(conn), now});
      ++total_;
    }
  }
  for (auto& c : drop) c->Close();
}

void ConnPool::Clear() {
  std::map<std::string, std::vector<IdleConn>> all;
  {
    MutexLock lock(mu_);
    all.swap(idle_);
    total_ = 0;
  }
  for (auto& [key, list] : all) {
    for (auto& ic : list) ic.conn->Close();
  }
}

// Closes (by moving to `out`) what idled past the time-out; at most once a
// second, so busy pools pay almost nothing. Lists left empty stay for
// their destination's next connection unless there are more than
// kMaxIdleTotal destinations.
void ConnPool::SweepLocked(Clock::SteadyTime now, std::vector<ConnPtr>& out) {
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::seconds(1);
  const bool drop_empty = idle_.size() > kMaxIdleTotal;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    auto keep = std::find_if(list.begin(), list.end(), [&](const auto& ic) {
      return now - ic.since < idle_timeout_;
    });
    for (auto e = list.begin(); e != keep; ++e) {
      out.push_back(std::move(e->conn));
      --total_;
    }
    const bool expired = keep != list.begin();
    list.erase(list.begin(), keep);
    it = list.empty() && (expired || drop_empty) ? idle_.erase(it)
                                                 : std::next(it);
  }
}

void ConnPool::EvictOldestLocked(std::vector<ConnPtr>& out) {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second.empty()) continue;
    if (oldest == idle_.end() ||
        it->second.front().since < oldest->second.front().since) {
      oldest = it;
    }
  }
  if (oldest == idle_.end()) return;
  out.push_back(std::move(oldest->second.front().conn));
  oldest->second.erase(oldest->second.begin());
  --total_;
  // The emptied list stays: Put holds an iterator to its own key's list.
}

}  // namespace ox::net
