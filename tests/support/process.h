// Runs a built program as a child process for process-level tests:
// arguments, extra environment, captured standard output and error, exit
// code, signals and a time-out after which the child is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ox::testsupport {

struct ProcessResult {
  int exit_code = -1;   // -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  // `env` entries are added to (or, with an empty optional, removed from) a
  // copy of this process's environment.
  Process(std::string program, std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> env = {});
  ~Process();  // kills a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the child to end; kills it after `timeout`.
  ProcessResult Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Standard error written so far (the child may still run).
  std::string ErrSoFar() const;
  // Waits until standard error contains `text`. The default wait only
  // matters when the text never comes; it is long because a sanitizer build
  // on a busy machine may take many seconds to start.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout =
                                               std::chrono::seconds(30)) const;
  // Waits until the child's main thread blocks `sig` (Linux only: read from
  // /proc). A program that takes its stop signals on a thread of its own
  // blocks them once its handler is in place; signalling earlier ends it
  // by the signal's default action.
  bool WaitForBlocked(int sig, std::chrono::milliseconds timeout =
                                   std::chrono::seconds(30)) const;
  // One signal set of the child's /proc status ("SigBlk", "SigIgn", ...),
  // bit n-1 for signal n; nullopt when it cannot be read (Linux only).
  std::optional<uint64_t> SignalSet(std::string_view field) const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  bool done_ = false;
};

// Runs to completion.
ProcessResult RunProgram(
    const std::string& program, std::vector<std::string> args,
    std::map<std::string, std::optional<std::string>> env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace ox::testsupport
