// The agent's options and its start-up configuration: declaring and parsing
// the options, the checks it cannot run without, and the log set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "config/registry.h"
#include "net/proxy_choice.h"

namespace ox::agent {

// Every option's variable. Filled by ConfigInit(), read-only afterwards.
struct Options {
  uint64_t host_id = 0;
  std::vector<std::string> aggr_uri;
  bool aggr_bin_proto = true;
  std::string proxy_uri;
  std::string api_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  bool license = false;
  std::string log_dir;
  std::string log_type;
  int64_t log_level = 0;
  int64_t log_max_size = 0;
  int64_t log_max_backups = 0;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir;
  std::string pid_dir;
  std::string run_dir;
  bool dry_run = false;
  std::chrono::nanoseconds poll_interval{};
  bool enable_cloud_tags = false;
  bool help_secret = false;
};

// What ConfigInit() settles for start-up to hand to the tasks: the registry,
// the option variables it fills, the network every request goes through and
// the monitoring-service client on it.
struct Settled {
  config::Config cfg;
  Options opts;
  net::Network network;
  std::shared_ptr<api::Client> client;
};

// Fills in the registry's identity, declares every option of the agent on
// it (hidden names and the sensitive API token included).
void DeclareOptions(config::Config& cfg, Options& opts);

// Parses the options and performs the start-up configuration. When it
// returns the options hold their final values (the service's configuration
// applied under source "api"), the checks have passed, the network is built,
// the API client exists on it and the log output and level are set;
// otherwise the process has ended with the documented exit code. The result
// is never destroyed: the registry keeps pointers into the options, and
// tasks read both until the process ends.
Settled& ConfigInit();

// The effective configuration as the report to the service: every option
// with its source, sensitive values left out, a proxy password redacted.
api::ConfigData ConfigReport(const config::Config& cfg);

// After Parse: the warning for the arguments the command line left unread
// (parsing stops at the first non-option, so "--fetch-config false
// --host-id=1" never reads the host id), each quoted, with the values of
// sensitive options masked and those of redacted ones redacted; "" when
// nothing was left.
std::string LeftOverArgsWarning(const config::Config& cfg);

// The log file path for --log-type=file: "<dir>/<name>_<host id>.log".
std::string LogFilePath(const std::string& dir, uint64_t host_id);

}  // namespace ox::agent
