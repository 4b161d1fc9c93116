// ox-sandbox: the sandbox as a program of its own, for process-level tests
// and the demo. It serves until SIGTERM or SIGINT.
//
//   ox-sandbox [--port=N] [--token=T] [--seed-cluster-host=ID]
//              [--config KEY=VALUE ...] [--cred KEY=VALUE ...]
//
// --config sets what the agent's configuration fetch answers; --cred sets
// the "docdb" credentials of the seeded cluster host (e.g. --cred arn=...).
// The first line on standard output is "listening on http://127.0.0.1:PORT".
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

constexpr char kUsage[] =
    "usage: ox-sandbox [--port=N] [--token=T] [--seed-cluster-host=ID]\n"
    "                  [--config KEY=VALUE ...] [--cred KEY=VALUE ...]\n";

std::optional<uint64_t> ParseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - (c - '0')) / 10) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

bool AddPair(std::string_view kv, ox::sandbox::StringMap& into) {
  const size_t eq = kv.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  into[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  return true;
}

// Fills `opts` from the arguments; false (after a message) when they do not
// make sense.
bool ParseArgs(const std::vector<std::string_view>& args,
               ox::sandbox::Options& opts) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = a.substr(eq + 1);
    // --config and --cred take their pair from the next argument too.
    if (!value && (name == "--config" || name == "--cred") &&
        i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "--help" || name == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (!value) {
      fmt::print(stderr, "ox-sandbox: {} needs a value\n{}", name, kUsage);
      return false;
    }
    bool ok = true;
    if (name == "--port") {
      auto n = ParseNumber(*value);
      ok = n && *n <= 65535;
      if (ok) opts.port = static_cast<int>(*n);
    } else if (name == "--token") {
      opts.monitoring.token = std::string(*value);
    } else if (name == "--seed-cluster-host") {
      auto n = ParseNumber(*value);
      ok = n && *n > 0;
      if (ok) opts.monitoring.cluster_host = *n;
    } else if (name == "--config") {
      ok = AddPair(*value, opts.monitoring.agent_config);
    } else if (name == "--cred") {
      ok = AddPair(*value, opts.monitoring.cluster_credentials);
    } else {
      fmt::print(stderr, "ox-sandbox: unknown option {}\n{}", name, kUsage);
      return false;
    }
    if (!ok) {
      fmt::print(stderr, "ox-sandbox: bad value for {}: {:?}\n", name,
                 std::string(*value));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ox::sandbox::Options opts;
  if (!ParseArgs({argv + 1, argv + argc}, opts)) return 2;

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ox::sandbox::Sandbox sandbox(opts);
  auto port = sandbox.Start();
  if (!port) {
    fmt::print(stderr, "ox-sandbox: {}\n", port.error());
    return 1;
  }
  fmt::print("listening on http://127.0.0.1:{}\n", *port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sandbox.Stop();
  return 0;
}
