#include "log/syslog_output.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errno_text.h"

namespace ox::log {

const char* SyslogSocketPath() {
#if defined(__FreeBSD__)
  return "/var/run/log";
#else
  return "/dev/log";
#endif
}

Error ProbeSyslogSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return Errorf("Unix syslog delivery error: path too long: {}", path);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int err = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int rc =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    err = errno;
    ::close(fd);
    if (rc == 0) return Error();
    // A stream socket refuses a datagram connect with EPROTOTYPE; anything
    // else means the system log is not there.
    if (err != EPROTOTYPE) break;
  }
  return Errorf("Unix syslog delivery error: connect {}: {}", path,
                ErrnoText(err));
}

Result<std::function<void(std::string_view)>> OpenSyslog(
    const std::string& tag, const std::string& socket_path) {
  if (Error err = ProbeSyslogSocket(socket_path)) return Unexpected(err);
  // openlog keeps the pointer, and other threads may log until the process
  // ends, so the tag lives for good.
  const std::string* ident = new std::string(tag);
  // Every line goes at one priority, informational, whatever its level. The
  // agent family asks for facility 0, but that is "kern", which the system
  // log does not accept from user processes (the C library and syslogd turn
  // it into "user"), so "user" is named here to say what really happens.
  ::openlog(ident->c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  return [](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    ::syslog(LOG_USER | LOG_INFO, "%.*s", static_cast<int>(line.size()),
             line.data());
  };
}

}  // namespace ox::log
