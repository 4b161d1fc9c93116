// A RoundTripper for client tests: records every request and answers from a
// script, then with a standing answer.
//
//   FakeTransport t;
//   t.Respond(503, "");                          // the first request
//   t.Respond(200, "<ok/>", {{"X-Amz-Id", "1"}}); // the second
//   t.Fail(Error("connection refused"));          // the third
//   t.AnswerWith(MakeResponse(200, "200 OK", "", 0));  // every later one
//
// Without a scripted or standing answer a request gets "500 Internal Server
// Error".
//
// Thread safety: every method may be called from any thread; the standing
// answer runs outside the lock, so it may call back into the transport.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "net/transport.h"

namespace ox::testsupport {

net::Response MakeResponse(int code, std::string status, std::string body,
                           int64_t content_length, net::Headers headers = {});

class FakeTransport : public net::RoundTripper {
 public:
  using Answer = std::function<Result<net::Response>(const net::Request&)>;

  // Queues an answer with `status` and its usual text ("404 Not Found"),
  // no declared length.
  void Respond(int status, std::string body, net::Headers headers = {})
      EXCLUDES(mu_);
  // Queues a failure of the exchange.
  void Fail(Error err) EXCLUDES(mu_);
  // Answers every request the script does not cover.
  void AnswerWith(Answer answer) EXCLUDES(mu_);
  void AnswerWith(net::Response r) EXCLUDES(mu_);

  Result<net::Response> RoundTrip(const net::Request& req) override
      EXCLUDES(mu_);

  // The requests so far, in order.
  std::vector<net::Request> Requests() const EXCLUDES(mu_);
  void ClearRequests() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<Result<net::Response>> script_ GUARDED_BY(mu_);
  Answer answer_ GUARDED_BY(mu_);
  std::vector<net::Request> requests_ GUARDED_BY(mu_);
};

}  // namespace ox::testsupport
