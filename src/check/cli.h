// The check's command line: its own options (--json, --help) taken out,
// everything else handed to the agent's option set untouched, and the
// usage errors that end it with exit code 2 before anything is contacted.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace ox::check {

inline constexpr int kExitFailed = 1;  // a check failed
inline constexpr int kExitUsage = 2;   // bad usage

extern const char kUsage[];

struct Invocation {
  bool json = false;
  bool help = false;
  std::vector<std::string> agent_args;  // in their order
};

// Takes out "--json" / "-json" (also "=true"/"=false") and "--help", "-h",
// "-help"; a "--" ends the check's own options.
Invocation ReadInvocation(int argc, char** argv);

// Whether the agent's option set would read `args` without an error and
// without arguments left over. The environment and the configuration files
// take part (a bad file is bad usage too), the parameter store does not:
// its read is a check of its own.
Error CheckUsage(const std::vector<std::string>& args);

}  // namespace ox::check
