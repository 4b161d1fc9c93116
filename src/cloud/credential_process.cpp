#include "cloud/credential_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "cloud/credential_document.h"
#include "cloud/ini.h"
#include "core/gotext.h"
#include "core/errno_text.h"

extern char** environ;

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using gotext::Quote;

// A credential_process answer is a credentials document; more than one can
// hold is a misbehaving program.
constexpr size_t kProcessOutputLimit = kMaxCredentialDocumentBytes;
constexpr CredentialDocumentFormat kProcessDocument = {
    .token_member = "SessionToken",
    .session_required = false,
    .source = "process"};

// Spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);  // its own process group: helpers it started too
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts argv with `out_fd` as its standard output; 0 or an errno value.
int SpawnQuietly(char* const* argv, int out_fd, pid_t* pid) {
  SpawnSetup setup;
  // Standard input and error lead nowhere: a daemon has no terminal, and
  // what the program writes there must not land in our log.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Our threads block the stop signals; the program starts with none
  // blocked and default handlers, in a process group of its own so that a
  // time-out ends whatever it started as well.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETPGROUP);
  return ::posix_spawnp(pid, argv[0], &setup.actions, &setup.attr, argv,
                         environ);
}

enum class ReadEnd { kEof, kDeadline, kTooLong };

// Reads `fd` into `output` until its end, the deadline, a read error
// (reported as kDeadline: the program is then waited for and judged by its
// exit) or more than the output limit.
ReadEnd ReadOutput(int fd, std::chrono::steady_clock::time_point deadline,
                   std::string& output) {
  auto left_ms = [&deadline]() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return ReadEnd::kDeadline;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, left_ms());
    if (n < 0 && errno != EINTR) return ReadEnd::kDeadline;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::kDeadline;
    }
    if (got == 0) return ReadEnd::kEof;
    output.append(buf, static_cast<size_t>(got));
    if (output.size() > kProcessOutputLimit) return ReadEnd::kTooLong;
  }
}

// Runs the operator's credential_process and returns its standard output.
// Error texts name the profile (and the program when it cannot start), never
// the output nor the arguments, which may hold secrets.
Result<std::string> RunCredentialProcess(const std::string& command,
                                         const std::string& profile,
                                         std::chrono::milliseconds timeout) {
  const std::string what =
      fmt::format("credential_process of profile {}", Quote(profile));
  auto argv_words = ShellSplit(command);
  if (!argv_words) return Unexpected(argv_words.error().Wrap(what));
  if (argv_words->empty()) {
    return Unexpected(Error(what + ": empty command"));
  }
  std::vector<char*> argv;
  for (auto& w : *argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return Unexpected(Errorf("{}: pipe: {}", what, ErrnoText(errno)));
  }
  pid_t pid = -1;
  const int rc = SpawnQuietly(argv.data(), out[1], &pid);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Unexpected(
        Errorf("{}: cannot run {}: {}", what, Quote(argv[0]), ErrnoText(rc)));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  const ReadEnd end = ReadOutput(out[0], deadline, output);
  if (end == ReadEnd::kTooLong) {
    ::close(out[0]);
    KillAndReap(pid);
    return Unexpected(
        Errorf("{}: its output exceeds {} bytes", what, kProcessOutputLimit));
  }
  const bool eof = end == ReadEnd::kEof;
  ::close(out[0]);

  // The program may close its output and linger; it gets until the deadline.
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      return Unexpected(Errorf("{}: wait: {}", what, ErrnoText(errno)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      KillAndReap(pid);
      return Unexpected(Error(fmt::format("{}: did not finish within {}", what,
                                          gotext::FormatDuration(timeout)),
                              ErrorKind::kTimeout));
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!eof) {
    return Unexpected(Error(fmt::format("{}: did not finish within {}", what,
                                        gotext::FormatDuration(timeout)),
                            ErrorKind::kTimeout));
  }
  if (WIFSIGNALED(status)) {
    return Unexpected(
        Errorf("{}: killed by signal {}", what, WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return Unexpected(
        Errorf("{}: exited with status {}", what, WEXITSTATUS(status)));
  }
  return output;
}

// Reads the process's answer: {"Version": 1, "AccessKeyId", "SecretAccessKey"
// [, "SessionToken"][, "Expiration"]}. Errors never quote the output.
Result<Credentials> ParseProcessOutput(const std::string& output,
                                       const std::string& what) {
  // Output over the document's limit was refused while it was read, so
  // the document is never too large here.
  auto doc = ReadCredentialDocument(output, kProcessDocument);
  if (!doc.json.is_object()) {
    return Unexpected(Error(what + ": the output is not a JSON object"));
  }
  const auto version = doc.json.find("Version");
  if (version == doc.json.end() || !version->is_number() || *version != 1) {
    return Unexpected(Error(what + ": the output's Version is not 1"));
  }
  if (doc.credentials) return std::move(*doc.credentials);
  if (doc.credentials.error() == CredentialDocumentFault::kBadExpiration) {
    return Unexpected(
        Error(what + ": the output's Expiration is not an RFC 3339 time"));
  }
  return Unexpected(
      Error(what + ": the output lacks AccessKeyId or SecretAccessKey"));
}

}  // namespace

Result<Credentials> ProcessCredentials(const std::string& command,
                                       const std::string& profile,
                                       std::chrono::milliseconds timeout) {
  auto output = RunCredentialProcess(command, profile, timeout);
  if (!output) return Unexpected(output.error());
  return ParseProcessOutput(
      *output, fmt::format("credential_process of profile {}", Quote(profile)));
}

}  // namespace ox::cloud
