// The sandbox: an in-memory stand-in for the services the agent talks to,
// served over HTTP/1.1 on loopback. Tests run it in-process (this class) or
// as the program ox-sandbox; either way they can see every request it
// received and script how it misbehaves.
//
//   ox::sandbox::Options opts;
//   opts.monitoring.token = "t0k";
//   opts.monitoring.cluster_host = 42;
//   opts.cloud.credentials = {{.access_key_id = "AKID", .secret_access_key =
//   "s"}}; ox::sandbox::Sandbox sb(opts); auto port = sb.Start();            //
//   127.0.0.1, a free port
//   ... point the agent at sb.BaseUrl() ...
//   sb.AddFault({.method = "PUT", .path = "/v2/hosts/", .status = 503});
//   sb.WaitForRequests({.path_prefix = "/v2/events"}, 1, 5s);
//   auto hosts = sb.Monitoring().Hosts();
//   sb.Cloud().SeedCluster("c1", 3);   // AWS_ENDPOINT_URL_DOCDB=sb.CloudUrl()
//
// The services are modules (module.h): each brings its routes and its
// state; the Sandbox owns the server, the request record, the faults and
// the control endpoints under "/_sandbox", which need no token and are
// neither recorded nor faulted:
//
//   GET    /_sandbox/requests   {"requests": [RequestToJson...]}, filtered
//                               by ?method=M&path=PREFIX&since=SEQ; with
//                               &wait_ms=T&count=N it first waits up to T ms
//                               for N matching requests
//   DELETE /_sandbox/requests   forget the recorded requests
//   GET    /_sandbox/state      {"<module>": module state, ...}
//   POST   /_sandbox/reset      requests, faults and module state to start
//   POST   /_sandbox/fault      a Fault as JSON (FaultToJson) -> {"id": N}
//   GET    /_sandbox/faults     the active faults
//   DELETE /_sandbox/faults     remove all faults, release hung requests
//   POST   /_sandbox/release    release hung requests
//   plus each module's own control routes under /_sandbox/<module>/, and
//   the status page at "/" with its data at /_sandbox/page.json (page.h).
//
// A scene to play, with all of the above: demo.h.
//
// Thread safety: every public method may be called from any thread, also
// while requests are being served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sandbox/aggregator.h"
#include "sandbox/cloud.h"
#include "sandbox/module.h"
#include "sandbox/monitoring.h"

namespace ox::sandbox {

// How the sandbox misbehaves for matching requests. A fault matches when
// `method` is empty or equal, and `path` is a prefix of the request target
// (path and query as sent) or, with `regex`, an ECMAScript regex matching
// the whole target. Cloud requests also match by their pseudo-path
// "/cloud/<service>/<operation>" (cloud.h). The first matching fault with
// uses left applies. A fault with a `chance` below 1 takes a matching
// request only when the sandbox's fault generator draws below it (a
// request it lets pass uses none of its `times` and goes on to the next
// fault); SeedFaults makes the draws repeat.
struct Fault {
  enum class Action {
    kPass,          // answer normally (after `delay`): a slow service
    kRespond,       // `status`, `body`, `content_type`: failures, a 404 with
                    // a JSON body, a non-JSON body, a cut-off body, ...
    kHang,          // no answer until released (ReleaseHangs, ClearFaults,
                    // Reset, Stop); then the connection is closed
    kRedirect,      // 301 with "Location: <location>"
    kClose,         // close the connection without answering
    kChunkedEmpty,  // 200 with "Transfer-Encoding: chunked" and no content
    kRaw,           // `body` written to the connection as it stands,
                    // status line and headers included (a declared length
                    // the body does not hold, broken framing, ...), one
                    // byte every `drip` when that is set (headers that
                    // trickle in); then the connection is closed
  };

  std::string method{};
  std::string path{};
  bool regex = false;
  Action action = Action::kRespond;
  int status = 500;
  std::string body{};
  std::string content_type = "application/json";
  std::string location{};
  std::chrono::milliseconds delay{0};  // waited before the action
  std::chrono::milliseconds drip{0};   // kRaw: pause after every byte
  int times = -1;                      // matching requests it applies to;
                                       // -1 = always
  double chance = 1.0;                 // share of matching requests taken
};

Json FaultToJson(const Fault& f);
// Keys as FaultToJson writes them; "action" is one of "pass", "respond",
// "hang", "redirect", "close", "chunked-empty", "raw"; missing keys keep the
// defaults above.
Result<Fault> FaultFromJson(const Json& j);

// A request the sandbox received (control requests excepted).
struct RecordedRequest {
  uint64_t seq = 0;  // 1, 2, ... in order of arrival
  std::chrono::system_clock::time_point time;
  std::string method;
  std::string path;
  std::string target;
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // decoded
  size_t wire_bytes = 0;   // body bytes as received (compressed)
  std::string body_error;  // why the body could not be decoded
  int remote_port = 0;     // tells connections apart
  uint64_t fault = 0;      // id of the fault applied, 0 for none
  int status = 0;          // answer; 0 = not yet, -1 = none (closed)

  std::string Header(std::string_view name) const;
  // The decoded body parsed as JSON; discarded (is_discarded()) when it is
  // not JSON.
  Json BodyJson() const;
};

// {"seq", "time" (Unix milliseconds), "method", "path", "target",
//  "query": {name: value}, "headers": {name: value} (repeats joined by
//  ", "), "body", "wireBytes", "remotePort", "fault", "status" and, when
//  the body could not be decoded, "bodyError"}.
Json RequestToJson(const RecordedRequest& r);

struct RequestFilter {
  std::string method{};       // empty = any
  std::string path_prefix{};  // of the path; empty = any
  uint64_t since = 0;         // only requests with seq > since
};

struct Options {
  int port = 0;                 // 0 = a free port chosen by the system
  int aggregator_port = 0;      // UDP, on 127.0.0.1; 0 = a free port
  size_t max_requests = 10000;  // the oldest records are dropped beyond
  int threads = 32;             // concurrent connections served (a hung
                                // request or an idle keep-alive connection
                                // holds one)
  size_t keep_alive_max_count = 100000;  // requests per connection
  int keep_alive_timeout_sec = 5;        // idle connections are closed after
  MonitoringOptions monitoring;
  CloudOptions cloud;
};

class Sandbox {
 public:
  explicit Sandbox(Options options = {});
  ~Sandbox();  // Stop()
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Binds 127.0.0.1 on the configured port and serves on a thread of its
  // own; returns the port. REQUIRES: not started yet.
  Result<int> Start();
  // Releases hung requests, stops serving and waits for the server's
  // threads. Idempotent.
  void Stop();

  int Port() const;                   // 0 before Start
  std::string BaseUrl() const;        // "http://127.0.0.1:PORT"
  std::string MonitoringUrl() const;  // BaseUrl() + "/v2"
  // Where the cloud APIs are served: BaseUrl(), the value for
  // AWS_ENDPOINT_URL_DOCDB / _SSM / _STS.
  std::string CloudUrl() const { return BaseUrl(); }

  MonitoringService& Monitoring() { return *monitoring_; }
  CloudService& Cloud() { return *cloud_; }
  AggregatorService& Aggregator() { return *aggregator_; }
  // The aggregator's UDP port and the agent's --aggr-uri for it,
  // "127.0.0.1:PORT".
  int AggregatorPort() const;
  std::string AggregatorAddr() const;

  // Recorded requests, oldest first.
  std::vector<RecordedRequest> Requests(const RequestFilter& filter = {}) const;
  void ClearRequests();
  // Waits until at least `count` recorded requests match; false on time-out.
  bool WaitForRequests(const RequestFilter& filter, size_t count,
                       std::chrono::milliseconds timeout) const;
  // Distinct client ports among the recorded requests: the number of TCP
  // connections they came over (ports are not reused within a test).
  size_t ConnectionCount() const;

  // Returns the fault's id; a regex that does not compile is an error.
  Result<uint64_t> AddFault(Fault fault);
  std::vector<std::pair<uint64_t, Fault>> Faults() const;
  // Removes every fault and releases hung requests.
  void ClearFaults();
  // Restarts the generator that decides the faults' chances.
  void SeedFaults(uint64_t seed);
  void ReleaseHangs();

  // Requests, faults and every module back to the start.
  void Reset();
  // {"<module name>": its state, ...}
  Json State() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  MonitoringService* monitoring_;  // owned by impl_
  CloudService* cloud_;            // owned by impl_
  AggregatorService* aggregator_;  // owned by impl_
};

}  // namespace ox::sandbox
