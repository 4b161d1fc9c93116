/*
 * Answers HTTP requests from memory. RoundTrip records the request, then uses the oldest scripted
 * entry, else the standing answer, else a 500. Respond and Fail append to one queue, so successes
 * and failures come out in the order they were queued.
 */
#include "support/fake_transport.h"

#include <utility>

namespace ox::testsupport {

net::Response MakeResponse(int code, std::string status, std::string body,
                           int64_t content_length, net::Headers headers) {
  net::Response r;
  r.status_code = code;
  r.status = std::move(status);
  r.proto = "HTTP/1.1";
  r.headers = std::move(headers);
  r.content_length = content_length;
  r.body = std::move(body);
  return r;
}

void FakeTransport::Respond(int status, std::string body,
                            net::Headers headers) {
  net::Response r;
  r.status_code = status;
  // Four codes get their usual text; another code such as 204 becomes "204 Status".
  r.status = std::to_string(status) + (status == 200   ? " OK"
                                       : status == 400 ? " Bad Request"
                                       : status == 404 ? " Not Found"
                                       : status == 503 ? " Service Unavailable"
                                                       : " Status");
  r.proto = "HTTP/1.1";
  r.headers = std::move(headers);
  r.body = std::move(body);
  MutexLock lock(mu_);
  script_.push_back(std::move(r));
}

void FakeTransport::Fail(Error err) {
  MutexLock lock(mu_);
  script_.push_back(Unexpected(std::move(err)));
}

void FakeTransport::AnswerWith(Answer answer) {
  MutexLock lock(mu_);
  answer_ = std::move(answer);
}

void FakeTransport::AnswerWith(net::Response r) {
  // The lambda owns a copy of the response and hands out a new copy per request, so this answer is
  // not used up.
  AnswerWith([r](const net::Request&) -> Result<net::Response> { return r; });
}

Result<net::Response> FakeTransport::RoundTrip(const net::Request& req) {
  Answer answer;
  {
    MutexLock lock(mu_);
    requests_.push_back(req);
    if (!script_.empty()) {
      Result<net::Response> r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    // Taking a copy lets another thread replace answer_ while this call still runs the old one.
    answer = answer_;
  }
  // An empty std::function would throw if called, so a transport with no answer set falls through
  // to the 500.
  if (answer) return answer(req);
  net::Response r;
  r.status_code = 500;
  r.status = "500 Internal Server Error";
  return r;
}

std::vector<net::Request> FakeTransport::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void FakeTransport::ClearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
}

}  // namespace ox::testsupport
