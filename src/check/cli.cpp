/*
 * Separates the check's own switches from the agent's arguments, and tries those arguments on a
 * throwaway config and option set to find usage errors early. CheckUsage is meant for the
 * agent_args that ReadInvocation collected. It swaps in a parameter store that answers with one
 * empty page, and what it parses is dropped on return, so the caller has to make the real read
 * itself.
 */
#include "check/cli.h"

#include <memory>

#include "agent/options.h"
#include "config/registry.h"

namespace ox::check {
namespace {

// A store that holds nothing: the usage check must not reach the cloud.
class EmptyStore final : public config::ParameterStore {
 public:
  Result<std::optional<config::ParametersPage>> GetParametersByPath(
      const std::string&, const std::optional<std::string>&) override {
    return std::optional<config::ParametersPage>(config::ParametersPage{});
  }
};

}  // namespace

const char kUsage[] =
    "Usage: ox-rivur-izodida-check [--json] [agent options]\n"
    "\n"
    "Reads the agent's options exactly as the agent does (command line,\n"
    "OX_* environment, configuration files, parameter store, the service's\n"
    "configuration), checks everything the agent depends on and shows what\n"
    "its next poll cycle would do. Nothing is written to the monitoring\n"
    "service or the cloud.\n"
    "\n"
    "  --json   the report as JSON (see the manual page for its shape)\n"
    "  --help   this text\n"
    "\n"
    "Exit status: 0 every check passed, 1 a check failed, 2 bad usage.\n";

Invocation ReadInvocation(int argc, char** argv) {
  Invocation inv;
  bool own = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The separator itself is dropped: "--json -- --help" gives json true and agent_args
    // {"--help"}.
    if (own && a == "--") {
      own = false;
      continue;
    }
    // The last switch wins, so "--json --json=false" leaves json off. Other spellings, such as
    // "--json=1", go to the agent's arguments.
    if (own && (a == "--json" || a == "-json" || a == "--json=true" ||
                a == "-json=true")) {
      inv.json = true;
    } else if (own && (a == "--json=false" || a == "-json=false")) {
      inv.json = false;
    } else if (own && (a == "--help" || a == "-help" || a == "-h")) {
      inv.help = true;
    } else {
      inv.agent_args.push_back(a);
    }
  }
  return inv;
}

Error CheckUsage(const std::vector<std::string>& args) {
  config::Config cfg;
  agent::Options opts;
  agent::DeclareOptions(cfg, opts);
  cfg.SetParameterStoreFactory(
      []() -> Result<std::unique_ptr<config::ParameterStore>> {
        return std::make_unique<EmptyStore>();
      });
  // Only the agent's warnings about bad environment values are printed;
  // they come again from the real read.
  cfg.SetErrorOutput([](std::string_view) {});
  if (Error err = cfg.Parse(args)) return err;
  // Trailing newlines are cut because the caller ends the line itself.
  if (!cfg.Flags().Args().empty()) {
    std::string left = agent::LeftOverArgsWarning(cfg);
    while (!left.empty() && left.back() == '\n') left.pop_back();
    return Error(left);
  }
  return Error();
}

}  // namespace ox::check
