// Reads a profile with the real consumer, `go tool pprof`, off-line and in
// a scratch home of its own (no module proxy, no tool-chain download).
#pragma once

#include <string>
#include <vector>

namespace ox::testsupport {

struct PprofResult {
  int exit_code = -1;
  std::string out;  // standard output and error
};

// Runs `go tool pprof <args> <file holding profile>`.
PprofResult Pprof(const std::string& profile, std::vector<std::string> args);

}  // namespace ox::testsupport
