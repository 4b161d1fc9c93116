/*
 * Starts a program with its output going to two temporary files, and lets a test wait for it,
 * signal it or inspect it. The constructor prepares arguments and environment, then forks and
 * execs; Wait reaps the child and reads the files back. With files instead of pipes, the child
 * cannot stall on a full pipe and its output can be read while it runs. done_ marks a reaped
 * child, which the destructor must not kill or wait for again.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"

extern char** environ;

namespace ox::testsupport {

Process::Process(std::string program, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env) {
  char tmpl[] = "/tmp/ox-proc-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  // mkstemp makes the name unique and creates this file; the error file borrows the name with
  // ".err" added, and the child creates it.
  out_path_ = tmpl;
  err_path_ = out_path_ + ".err";

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first "=", so "A=b=c" sets A to "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : merged) envs.push_back(k + "=" + v);

  // The program is also argv[0]. execve does not search PATH, so it must be given as a path.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Built before the fork: the child of a process with other threads (a
  // sandbox, the rows of a table test) may only make async-signal-safe
  // calls until it execs. An allocation there can wait forever for a heap
  // lock that another thread held at the moment of the fork.
  std::vector<char*> av, ev;
  // These pointers lead into argv_s and envs, which must stay unchanged until the exec; execve
  // finds the end of each array by its null pointer.
  for (auto& a : argv_s) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    int e = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    // The program under test sees only its three standard descriptors.
    for (int extra : {o, e, n}) {
      // A number from 0 to 2 is itself a standard stream, and closing it would take that stream
      // from the program.
      if (extra > 2) ::close(extra);
    }
    // Give the child a clean signal state whatever the test runner did.
    sigset_t none;
    // The signal mask survives execve, so a signal blocked by the runner would otherwise stay
    // blocked in the program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(av[0], av.data(), ev.data());
    // Reached only when execve fails. _Exit skips the exit handlers and stream flushes inherited
    // from the parent, which sees exit code 127.
    std::_Exit(127);
  }
}

Process::~Process() {
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

// Call this before Wait: once the child is reaped, its process number may be given to another
// process.
void Process::Signal(int sig) { ::kill(pid_, sig); }

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child runs. Checking before the deadline means that a zero
    // timeout still collects a child that has already ended.
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done_ = true;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  // Read after the child has ended, so everything it wrote to the files is included.
  r.out = ReadFile(out_path_);
  r.err = ReadFile(err_path_);
  return r;
}

std::string Process::ErrSoFar() const { return ReadFile(err_path_); }

bool Process::WaitForErr(const std::string& text,
                         std::chrono::milliseconds timeout) const {
  return Eventually([&] { return ErrSoFar().find(text) != std::string::npos; },
                    timeout);
}

std::optional<uint64_t> Process::SignalSet(std::string_view field) const {
  const std::string text =
      ReadFile("/proc/" + std::to_string(pid_) + "/status");
  // The newline and colon pin the match to a whole field name at the start of a line.
  const std::string key = "\n" + std::string(field) + ":";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 16);
}

bool Process::WaitForBlocked(int sig, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        const std::optional<uint64_t> blocked = SignalSet("SigBlk");
        // Signal n is bit n-1: for signal 15 a mask of 0x4000 shifted right by 14 leaves 1. A
        // failed read counts as not blocked, so polling goes on.
        return blocked && (*blocked >> (sig - 1) & 1) != 0;
      },
      timeout);
}

ProcessResult RunProgram(const std::string& program,
                         std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env,
                         std::chrono::milliseconds timeout) {
  Process p(program, std::move(args), std::move(env));
  return p.Wait(timeout);
}

}  // namespace ox::testsupport
