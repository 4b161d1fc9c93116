// ConnPool: the transport's idle keep-alive connections, by destination.
//
// A connection is put back after a response that leaves it reusable and
// taken again by the next request to the same destination (the key: proxy,
// scheme and host:port). Idle connections are closed once they have idled
// for the time-out, beyond kMaxIdlePerKey per destination and, when
// kMaxIdleTotal are kept in all, the oldest first.
//
//   ConnPool pool(std::chrono::seconds(180), Clock::Real());
//   ConnPtr conn = pool.Get(key);    // null: dial a new one
//   ...                              // one request on `conn`
//   pool.Put(key, std::move(conn));  // or conn->Close() if not reusable
//
// Lifetime: `clock` must outlive the pool. Connections still idle when the
// pool is destroyed are closed.
//
// Thread safety: every operation may be called from any thread. Connections
// are closed outside the pool's lock, since closing a TLS connection writes
// to the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "net/conn.h"

namespace ox::net {

class ConnPool {
 public:
  // Idle connections kept per destination and in all.
  static constexpr size_t kMaxIdlePerKey = 2;
  static constexpr size_t kMaxIdleTotal = 100;

  // `clock`'s steady time measures how long a connection has idled.
  ConnPool(std::chrono::nanoseconds idle_timeout, Clock& clock);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently put live connection for `key`, or null. Connections
  // met on the way that idled too long, or that the peer closed or wrote
  // to while idle (Conn::IdleBroken), are closed.
  ConnPtr Get(const std::string& key) EXCLUDES(mu_);

  // Keeps `conn` for `key`, or closes it when `key` already has
  // kMaxIdlePerKey; a full pool closes its oldest idle connection first.
  void Put(const std::string& key, ConnPtr conn) EXCLUDES(mu_);

  // Closes every idle connection.
  void Clear() EXCLUDES(mu_);

 private:
  struct IdleConn {
    ConnPtr conn;
    Clock::SteadyTime since;
  };

  void SweepLocked(Clock::SteadyTime now, std::vector<ConnPtr>& out)
      REQUIRES(mu_);
  void EvictOldestLocked(std::vector<ConnPtr>& out) REQUIRES(mu_);

  const std::chrono::nanoseconds idle_timeout_;
  Clock& clock_;

  Mutex mu_;
  // Per key, oldest first.
  std::map<std::string, std::vector<IdleConn>> idle_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
  Clock::SteadyTime next_sweep_ GUARDED_BY(mu_){};
};

}  // namespace ox::net
