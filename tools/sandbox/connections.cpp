/*
 * Finds the process's own TCP connections by walking its open descriptors and comparing the ports
 * at both ends, then shuts them down or hands one out for raw writes. Both lookups go through
 * ForConnections and differ only in the action they pass. Nothing here closes a connection's
 * descriptor, so ownership stays with the code that accepted it. A descriptor that is handed out
 * is therefore good only while that owner keeps it open.
 */
#include "sandbox/connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace ox::sandbox {
namespace {

// Ports are stored in network byte order, hence ntohs. Other families, such as Unix sockets, give
// -1, which matches no real port.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }
  if (a.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }
  return -1;
}

// httplib does not hand handlers their socket. Calls `act` with each
// accepted connection of the server on `local_port` (only the one from
// `remote_port` when that is not 0), found among the process's descriptors
// by their two ports.
template <typename Act>
void ForConnections(int local_port, int remote_port, const Act& act) {
  auto try_fd = [&](int fd) {
    sockaddr_storage self{}, peer{};
    socklen_t self_len = sizeof(self), peer_len = sizeof(peer);
    // Descriptors that are not sockets fail the first call. The listening socket shares the local
    // port but has no peer, so it fails the second.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        PortOf(self) != local_port ||
        (remote_port != 0 && PortOf(peer) != remote_port)) {
      return false;
    }
    act(fd);
    return true;
  };
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      int fd = -1;
      const std::string_view name = e->d_name;
      // "." and ".." do not parse as numbers and drop out here. The directory's own descriptor is
      // left out because it is closed before the list is used.
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec ==
              std::errc() &&
          fd != dirfd(dir)) {
        fds.push_back(fd);
      }
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
  }
  for (int fd : fds) {
    if (try_fd(fd) && remote_port != 0) return;
  }
}

}  // namespace

void ShutDownConnections(int local_port, int remote_port) {
  // shutdown ends the traffic but keeps the descriptor number taken, so it cannot be reused for
  // another file while httplib still holds it.
  ForConnections(local_port, remote_port,
                 [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

int ConnectionFd(int local_port, int remote_port) {
  int found = -1;
  ForConnections(local_port, remote_port, [&](int fd) { found = fd; });
  return found;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the process. A send may take only part of the bytes, so the loop goes on with
    // the rest, and a false result can follow a partial write.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace ox::sandbox
