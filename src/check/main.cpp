// ox-rivur-izodida-check: the agent's preflight and plan. It reads the
// options exactly as the agent does, checks what the agent depends on and
// shows what the agent's next poll cycle would do, without writing to the
// monitoring service or the cloud.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/options.h"
#include "check/cli.h"
#include "check/preflight.h"
#include "check/report.h"
#include "cloud/ssm.h"
#include "config/registry.h"
#include "core/exit.h"
#include "log/logger.h"
#include "profile/libhooks.h"
#include "runtime/fatal.h"

int main(int argc, char** argv) {
  using namespace ox;
  profile::InstallLibraryAllocators();
  runtime::InstallCrashGuard();
  // The libraries' own lines (an aggregator URI given up, a retried cloud
  // call) would only repeat what the report says.
  log::SetLevel(log::kError);

  check::Invocation inv = check::ReadInvocation(argc, argv);
  if (inv.help) {
    std::fputs(check::kUsage, stdout);
    ExitNow(0);
  }
  if (Error err = check::CheckUsage(inv.agent_args)) {
    std::fprintf(stderr, "%s-check: %s\n%s", "ox-rivur-izodida",
                 err.Message().c_str(), check::kUsage);
    ExitNow(check::kExitUsage);
  }

  // The agent's own option set, sources and parameter store.
  auto* cfg = new config::Config();  // options bind into it; never freed
  auto* opts = new agent::Options();
  agent::DeclareOptions(*cfg, *opts);
  cloud::InstallParameterStore(*cfg);
  // Read as the agent reads its own command line (source "cmdline").
  std::vector<char*> args{argv[0]};
  for (std::string& a : inv.agent_args) args.push_back(a.data());
  config::Config::SetProcessArgs(static_cast<int>(args.size()), args.data());
  const Error parse_err = cfg->Parse();

  const check::Report report = check::RunPreflight(*cfg, *opts, parse_err);
  const std::string out =
      inv.json ? check::ReportJson(report) : check::ReportText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  ExitNow(report.Passed() ? 0 : check::kExitFailed);
}
