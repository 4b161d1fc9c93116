// The preflight: the agent's options as the agent reads them, and the
// checks of everything the agent depends on, in the order it depends on
// them, each one line with its outcome, time and, on failure, the error
// and a remedy. Nothing here writes to the monitoring service or the
// cloud: the API client is read-only, and the cloud calls are the
// agent's reads.
//
//   config::Config cfg;
//   agent::Options opts;
//   agent::DeclareOptions(cfg, opts);
//   cloud::InstallParameterStore(cfg);
//   Error parse_err = cfg.Parse();
//   Report r = RunPreflight(cfg, opts, parse_err);
//
// Thread safety: start-up code of the main thread; it sets the process's
// network (as the agent's start-up does) and switches its log output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/options.h"
#include "check/plan.h"
#include "config/registry.h"
#include "core/error.h"

namespace ox::check {

enum class Outcome { kPass, kFail, kSkip, kWarn };

// "pass", "fail", "skip", "warn": the JSON form.
std::string_view OutcomeName(Outcome o);

struct CheckLine {
  std::string name{};
  Outcome outcome = Outcome::kPass;
  std::string detail{};  // what was found; why it was skipped
  std::string error{};   // on failure (and warnings): what went wrong
  std::string remedy{};  // on failure (and warnings): what to do about it
  std::chrono::nanoseconds took{};
};

// One option of the effective configuration.
struct ConfigEntry {
  std::string name{};
  std::string value{};   // "<sensitive>" or redacted as the agent shows it
  std::string source{};  // "cmdline", "environ", "cfgfile", "awsps", "api",
                         // "" for the default
  bool sensitive = false;
};

struct Report {
  uint64_t host_id = 0;
  std::string api_uri{};
  std::vector<ConfigEntry> config{};
  std::vector<CheckLine> checks{};
  std::optional<Plan> plan{};  // absent when a check it needs failed
  std::string plan_skipped{};  // why it is absent

  // No check failed (warnings and skips do not count).
  bool Passed() const;
};

// The effective configuration of `cfg` as the agent reports it.
std::vector<ConfigEntry> EffectiveConfig(const config::Config& cfg);

// What to do about a cloud call's error: the IAM action to allow when the
// cloud denied it, else a general hint. `action` is "rds:DescribeDBClusters"
// and the like; `resource` what it was called on.
std::string CloudRemedy(const Error& err, std::string_view action,
                        std::string_view resource);

// Runs every check and, when the checks it needs passed, the plan.
// `parse_err` is what cfg.Parse() returned (the command line itself has
// been checked before: what is left is the parameter store's read).
Report RunPreflight(config::Config& cfg, agent::Options& opts,
                    const Error& parse_err);

}  // namespace ox::check
