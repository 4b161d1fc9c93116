// The sandbox of the in-process benchmarks: one for the whole run, started
// on first use, playing the monitoring service with token kBenchToken and
// cluster host kBenchCluster; it keeps one connection for every iteration
// and few records; BenchClient gives an API client pointed at it. A sandbox
// that cannot start ends the run.
//
//   auto& sb = BenchSandbox({{"user", "admin"}, {"sslEnabled", "true"}});
//   auto client = BenchClient(sb);
//
// Thread safety: the first call starts it (with that call's credentials);
// later calls return the same sandbox from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "sandbox/sandbox.h"

namespace ox::api {
class Client;
}  // namespace ox::api

namespace ox::testsupport {

inline constexpr std::string_view kBenchToken = "bench-token";
inline constexpr uint64_t kBenchCluster = 42;

// `credentials`: the cluster host's "docdb" credentials.
sandbox::Sandbox& BenchSandbox(const sandbox::StringMap& credentials);

// A client for kBenchToken pointed at `sb` (the BenchSandbox), over one
// transport that every such client shares, as the agent's tasks share
// theirs.
std::shared_ptr<api::Client> BenchClient(const sandbox::Sandbox& sb);

}  // namespace ox::testsupport
