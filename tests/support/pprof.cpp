/*
 * Hands an in-memory profile to pprof through a file in a scratch directory, which also serves as
 * home, cache and temporary directory. The run is limited to 60 seconds.
 */
#include "support/pprof.h"

#include <chrono>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::testsupport {

PprofResult Pprof(const std::string& profile, std::vector<std::string> args) {
  TempDir home;
  WriteFile(home / "profile.pb.gz", profile);
  std::vector<std::string> argv = {"tool", "pprof"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The file goes last because flag parsing stops at the first argument that is not a flag.
  argv.push_back(home / "profile.pb.gz");
  auto r = RunProgram("/usr/bin/go", argv,
                      {{"HOME", home.Path()},
                       {"GOCACHE", home / "cache"},
                       {"GOPATH", home / "go"},
                       {"GOFLAGS", ""},
                       {"GOPROXY", "off"},
                       {"GOTOOLCHAIN", "local"},
                       {"GOTELEMETRY", "off"},
                       {"PPROF_TMPDIR", home.Path()},
                       {"PPROF_BINARY_PATH", home.Path()}},
                      std::chrono::seconds(60));
  // A run killed at the time limit reports -1.
  return {r.exit_code, r.out + r.err};
}

}  // namespace ox::testsupport
