// The sandbox of the in-process benchmarks: one for the whole run, started
// on first use, playing the monitoring service with token kBenchToken and
// cluster host kBenchCluster; it keeps one connection for every iteration
// and few records, and the API client's base URL points at it. A sandbox
// that cannot start ends the run.
//
//   auto& sb = BenchSandbox({{"user", "admin"}, {"sslEnabled", "true"}});
//   auto client = api::NewClient(kBenchToken);
//
// Thread safety: the first call starts it (with that call's credentials);
// later calls return the same sandbox from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "sandbox/sandbox.h"

namespace ox::testsupport {

inline constexpr std::string_view kBenchToken = "bench-token";
inline constexpr uint64_t kBenchCluster = 42;

// `credentials`: the cluster host's "docdb" credentials.
sandbox::Sandbox& BenchSandbox(const sandbox::StringMap& credentials);

}  // namespace ox::testsupport
