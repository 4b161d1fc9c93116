// The sandbox's server: the loopback HTTP core, each request recorded,
// faulted or routed to the modules. Sandbox's state lives here; the
// request log (recorder.h) and the fault engine (faults.h) are parts of
// it, and control.cpp serves the routes under /_sandbox.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "loopback_http/server.h"
#include "sandbox/faults.h"
#include "sandbox/module.h"
#include "sandbox/recorder.h"
#include "sandbox/sandbox.h"

namespace ox::sandbox {

inline constexpr std::string_view kControlRoot = "/_sandbox";

class Sandbox::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)), log_(options_.max_requests) {}

  // Serves one request on its connection's thread; what becomes of the
  // connection then.
  loopback_http::Next Serve(const loopback_http::Request& req,
                            loopback_http::Connection& conn);
  // Empties the log, drops the faults, releases hung requests and resets
  // every module.
  void Reset();
  Json State() const;

 private:
  // Sandbox's own methods reach its state directly.
  friend class Sandbox;

  const Options options_;
  RequestLog log_;
  FaultEngine faults_;
  std::vector<std::unique_ptr<Module>> modules_;
  Router router_;
  std::unique_ptr<loopback_http::Server> server_;
  std::atomic<int> port_{0};

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  // The modules' second target for faults to match ("" for none).
  std::string FaultTarget(const Call& call) const;
  void Route(Call& call, Reply& reply, bool control);
  // Defined in control.cpp.
  void ServeControl(Call& call, Reply& reply);
};

}  // namespace ox::sandbox
