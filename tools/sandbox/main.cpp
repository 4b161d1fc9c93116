// ox-sandbox: the sandbox as a program of its own, for process-level tests
// and the demo. It serves until SIGTERM or SIGINT.
//
//   ox-sandbox [--port=N] [--aggregator-port=N] [--token=T] [--demo]
//              [--seed-cluster-host=ID]
//              [--config KEY=VALUE ...] [--cred KEY=VALUE ...]
//              [--cloud-cluster=ID] [--cloud-instances=N]
//              [--cloud-tag KEY=VALUE ...] [--cloud-param NAME=VALUE ...]
//              [--cloud-secure-param NAME=VALUE ...]
//              [--cloud-key ACCESS_KEY:SECRET[:SESSION_TOKEN] ...]
//              [--cloud-region=R] [--cloud-account=N] [--cloud-page-size=N]
//
// --config sets what the agent's configuration fetch answers; --cred sets
// the "docdb" credentials of the seeded cluster host (e.g. --cred arn=...).
//
// The cloud (on POST / of the same address): --cloud-cluster seeds a
// DocumentDB cluster with --cloud-instances instances ID-1 ... ID-N (the
// first is the writer) and the --cloud-tag tags; the seeded cluster host
// gets the cluster's ARN as its "arn" credential unless --cred sets one.
// --cloud-param and --cloud-secure-param store String and SecureString
// parameters. --cloud-key adds credentials the cloud accepts; without any,
// signatures are not checked. --cloud-page-size caps DescribeDBInstances
// and DescribeDBClusters pages, so that a few instances make several.
//
// --demo plays the demo scene of demo.h (a cluster host 1 with credentials,
// a cloud cluster of three instances with tags, an accepted key); the
// other flags change it: --seed-cluster-host another host id, --cred
// other credentials, --cloud-cluster another cluster.
//
// The first line on standard output is "listening on http://127.0.0.1:PORT",
// the second "aggregator on udp 127.0.0.1:PORT": the agent's --aggr-uri
// for the sandbox's aggregator (a free port unless --aggregator-port sets
// one). The status page is at the first address and shows the metrics the
// aggregator received.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/demo.h"
#include "sandbox/sandbox.h"

namespace {

constexpr char kUsage[] =
    "usage: ox-sandbox [--port=N] [--aggregator-port=N] [--token=T] [--demo] "
    "[--seed-cluster-host=ID]\n"
    "                  [--config KEY=VALUE ...] [--cred KEY=VALUE ...]\n"
    "                  [--cloud-cluster=ID] [--cloud-instances=N]\n"
    "                  [--cloud-tag KEY=VALUE ...] [--cloud-param NAME=VALUE "
    "...]\n"
    "                  [--cloud-secure-param NAME=VALUE ...]\n"
    "                  [--cloud-key ACCESS_KEY:SECRET[:SESSION_TOKEN] ...]\n"
    "                  [--cloud-region=R] [--cloud-account=N] "
    "[--cloud-page-size=N]\n";

// What the cloud cluster flags ask for; seeded once all flags are read,
// since the cluster's ARN depends on the region and account.
struct CloudSeed {
  std::string cluster;
  int instances = 0;
  std::vector<ox::sandbox::CloudTag> tags;
};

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

// "NAME=VALUE" split at the first "="; the name must not be empty.
std::optional<std::pair<std::string, std::string>> SplitPair(
    std::string_view kv) {
  const size_t eq = kv.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::pair{std::string(kv.substr(0, eq)),
                   std::string(kv.substr(eq + 1))};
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
  CloudSeed seed;
  bool demo = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = a.substr(eq + 1);
    // Flags that take a pair take it from the next argument too.
    const bool pair_flag = name == "--config" || name == "--cred" ||
                           name == "--cloud-tag" || name == "--cloud-param" ||
                           name == "--cloud-secure-param" ||
                           name == "--cloud-key";
    if (!value && pair_flag && i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "--help" || name == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (name == "--demo" && (!value || *value == "true" || *value == "false")) {
      demo = !value || *value == "true";
      continue;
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
    } else if (name == "--aggregator-port") {
      auto n = ParseNumber(*value);
      ok = n && *n <= 65535;
      if (ok) opts.aggregator_port = static_cast<int>(*n);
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
    } else if (name == "--cloud-cluster") {
      seed.cluster = std::string(*value);
      ok = !seed.cluster.empty();
    } else if (name == "--cloud-instances") {
      auto n = ParseNumber(*value);
      ok = n && *n <= 1000;
      if (ok) seed.instances = static_cast<int>(*n);
    } else if (name == "--cloud-tag") {
      auto kv = SplitPair(*value);
      ok = kv.has_value();
      if (ok) seed.tags.push_back({kv->first, kv->second});
    } else if (name == "--cloud-param" || name == "--cloud-secure-param") {
      auto kv = SplitPair(*value);
      ok = kv.has_value();
      if (ok) {
        opts.cloud.parameters.push_back(
            {.name = kv->first,
             .value = kv->second,
             .type = name == "--cloud-param" ? "String" : "SecureString"});
      }
    } else if (name == "--cloud-key") {
      // ACCESS_KEY:SECRET[:SESSION_TOKEN]; secrets hold no ":".
      const std::string text(*value);
      const size_t a = text.find(':');
      const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
      ok = a != std::string::npos && a > 0 && a + 1 < text.size() && b != a + 1;
      if (ok) {
        ox::cloud::Credentials c;
        c.access_key_id = text.substr(0, a);
        c.secret_access_key = text.substr(
            a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) c.session_token = text.substr(b + 1);
        opts.cloud.credentials.push_back(std::move(c));
      }
    } else if (name == "--cloud-region") {
      opts.cloud.region = std::string(*value);
      ok = !opts.cloud.region.empty();
    } else if (name == "--cloud-account") {
      ok = ParseNumber(*value).has_value();
      opts.cloud.account = std::string(*value);
    } else if (name == "--cloud-page-size") {
      auto n = ParseNumber(*value);
      ok = n && *n > 0 && *n <= 100;
      if (ok) opts.cloud.docdb_page_size = static_cast<size_t>(*n);
    } else if (name == "--demo") {
      ok = false;  // neither "true" nor "false"
    } else {
      fmt::print(stderr, "ox-sandbox: unknown option {}\n{}", name, kUsage);
      return false;
    }
    if (!ok) {
      // A key's secret stays out of the message.
      fmt::print(stderr, "ox-sandbox: bad value for {}: {:?}\n", name,
                 name == "--cloud-key" ? "..." : std::string(*value));
      return false;
    }
  }
  opts.cloud.check_signatures = !opts.cloud.credentials.empty();
  if (seed.cluster.empty() && (seed.instances > 0 || !seed.tags.empty())) {
    fmt::print(stderr,
               "ox-sandbox: --cloud-instances and --cloud-tag need "
               "--cloud-cluster\n");
    return false;
  }
  if (!seed.cluster.empty()) {
    const std::string arn = ox::sandbox::AddClusterSeed(
        opts.cloud, seed.cluster, seed.instances, std::move(seed.tags));
    if (opts.monitoring.cluster_host != 0) {
      opts.monitoring.cluster_credentials.emplace("arn", arn);
    }
  }
  if (demo) ox::sandbox::AddDemo(opts);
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
  fmt::print("aggregator on udp {}\n", sandbox.AggregatorAddr());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sandbox.Stop();
  return 0;
}
