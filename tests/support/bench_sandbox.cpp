/*
 * Holds the sandbox and the transport in function-local statics, each built by the first call that
 * needs it and reused by later ones.
 */
#include "support/bench_sandbox.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "net/transport.h"

namespace ox::testsupport {

sandbox::Sandbox& BenchSandbox(const sandbox::StringMap& credentials) {
  // Never destroyed: benchmark threads may still use it at exit.
  static sandbox::Sandbox* sb = [&] {
    sandbox::Options opts;
    opts.monitoring.token = std::string(kBenchToken);
    opts.monitoring.cluster_host = kBenchCluster;
    opts.monitoring.cluster_credentials = credentials;
    // With a lower count the server would close the connection partway through a long run, and
    // reconnects would show up in the timings.
    opts.keep_alive_max_count = SIZE_MAX;
    opts.keep_alive_timeout_sec = 60;
    opts.max_requests = 100;
    auto* s = new sandbox::Sandbox(opts);
    // The function returns a reference and so cannot report a failed start.
    if (auto port = s->Start(); !port) {
      std::fprintf(stderr, "sandbox: %s\n", port.error().Message().c_str());
      std::abort();
    }
    return s;
  }();
  return *sb;
}

std::shared_ptr<api::Client> BenchClient(const sandbox::Sandbox& sb) {
  // Never destroyed, as the sandbox.
  static const auto* transport = new std::shared_ptr<net::Transport>(
      std::make_shared<net::Transport>(net::Transport::Options{}));
  // Each call makes a new client; only the transport is shared.
  return api::NewClient(kBenchToken, sb.BaseUrl(), *transport);
}

}  // namespace ox::testsupport
