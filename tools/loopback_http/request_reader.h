// Reads the requests of one connection for the loopback server: the head
// and the body (by length or chunked) within the server's bounds and
// time-outs. Internal to loopback_http.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "loopback_http/server.h"

namespace ox::loopback_http {

// Why a request cannot be read: the status the server answers with.
struct Refusal {
  int status = 400;
  std::string message;
};

class RequestReader {
 public:
  // What reading one request came to.
  enum class Got { kRequest, kEnded, kRefused };

  RequestReader(int fd, Stream& stream, const Server::Options& options)
      : fd_(fd), stream_(stream), options_(options) {}

  // The next request into `req`; with kRefused, `refusal` says why.
  Got Next(Request& req, Refusal& refusal);

 private:
  using Clock = std::chrono::steady_clock;

  // More bytes, waiting up to the idle limit before a request begins and
  // the read limit within one. False when none came.
  bool Fill();
  Got ReadHead(Request& req, Refusal& refusal);
  Got ReadBody(Request& req, Refusal& refusal);
  Got ReadChunks(Request& req, Refusal& refusal);
  // The trailer lines after the last chunk, up to the blank line; dropped.
  Got SkipTrailers(Refusal& refusal);

  const int fd_;
  Stream& stream_;
  const Server::Options& options_;
  std::string buf_;  // read and not yet used: pipelined requests stay here
  std::optional<Clock::time_point> deadline_;  // of the request begun
};

// Whether the request is the last its connection carries (`served`
// requests so far, this one included).
bool IsLast(const Request& req, int served, size_t max_requests);

}  // namespace ox::loopback_http
