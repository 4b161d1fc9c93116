#include "core/sys.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ox {

namespace {
// strerror_r is the XSI variant (returns int) on FreeBSD and the GNU one
// (returns the text) on glibc; these two overloads take either result.
[[maybe_unused]] const char* StrerrorResult(int, const char* buf) { return buf; }
[[maybe_unused]] const char* StrerrorResult(const char* s, const char*) { return s; }
}  // namespace

std::string ErrnoText(int err) {
  // strerror_r, not strerror: any thread may report an error at any time.
  char buf[256] = {};
  std::string s = StrerrorResult(strerror_r(err, buf, sizeof buf), buf);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

Result<std::string> ReadFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error e = PathError("open", path, err);
    if (err == ENOENT || err == ENOTDIR) {
      e = Error(e.message(), ErrorKind::kNotFound);
    }
    return Unexpected(std::move(e));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace ox
