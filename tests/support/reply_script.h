// The half of a fake monitoring-service client that every fake shares: it
// records each call and answers with the queued replies in turn, then with
// "200 OK". A fake derives from it beside the interface it plays:
//
//   class FakeVarsClient final : public VariablesClient,
//                                public testsupport::ReplyScript<Call> {
//     api::Reply ReportVariables(uint64_t host, const Vars& v) override {
//       return Answer({clock_.Now(), v});
//     }
//   };
//   client.QueueReply(FakeVarsClient::Status(500, "500 Internal Server
//   Error")); auto calls = client.WaitCalls(2);
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "api/response.h"
#include "core/mutex.h"
#include "support/eventually.h"

namespace ox::testsupport {

template <typename Call>
class ReplyScript {
 public:
  // A reply that carries only a response with `code` and `text`.
  static api::Reply Status(int code, std::string text) {
    api::Reply r;
    r.response.emplace();
    r.response->status_code = code;
    r.response->status = std::move(text);
    return r;
  }

  void QueueReply(api::Reply r) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    replies_.push_back(std::move(r));
  }

  std::size_t Count() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return calls_.size();
  }

  // The calls so far, once there are at least `n`.
  std::vector<Call> WaitCalls(std::size_t n) const EXCLUDES(mu_) {
    EXPECT_TRUE(Eventually([&] { return Count() >= n; }))
        << "waiting for call " << n;
    MutexLock lock(mu_);
    return calls_;
  }

 protected:
  // Records `call`; the next queued reply, or "200 OK".
  api::Reply Answer(Call call) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    if (replies_.empty()) return Status(200, "200 OK");
    api::Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

 private:
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::deque<api::Reply> replies_ GUARDED_BY(mu_);
};

}  // namespace ox::testsupport
