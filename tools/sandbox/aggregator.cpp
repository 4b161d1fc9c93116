/*
 * Turns UDP datagrams into metric observations and keeps them for tests to query. A receive thread
 * hands each datagram to Receive, which decodes it without holding the lock, then updates the
 * counters, the newest value per name and the bounded history under mu_ and wakes waiters.
 * Decoding tries the binary layout first and falls back to text. Readers take the same lock and
 * get copies, so results stay valid while new datagrams arrive. Start must succeed before anything
 * comes in over the socket, but Receive can also be called directly; Stop ends the thread before
 * it closes the socket.
 */
#include "sandbox/aggregator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ox::sandbox {
namespace {

// Does no bounds check: the caller must make sure that at + n lies within b, and n must be at most
// 8. The cast to uint8_t stops bytes from 0x80 up from being sign-extended. For example, bytes 01
// 02 give 1 << 8 | 2 = 258.
uint64_t BigEndian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

bool IsTypeLetter(char c) {
  return c == 'c' || c == 'd' || c == 'g' || c == 't';
}

// The whole text must be consumed, so "3x" and "" are refused. from_chars also reads "inf" and
// "nan", so the result need not be finite.
std::optional<double> ParseDouble(std::string_view s) {
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Keeps empty fields: "a  b" gives "a", "" and "b", and an empty line gives one empty field. The
// loop runs one step past the end to emit the last field. The views point into the caller's
// buffer.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Json ObservationJson(const AggrObservation& o) {
  Json j{{"host", o.host},
         {"name", o.name},
         {"type", std::string(1, o.type)},
         {"encoding", o.binary ? "binary" : "text"},
         {"received", std::chrono::duration_cast<std::chrono::milliseconds>(
                          o.received.time_since_epoch())
                          .count()}};
  // JSON has no form for infinity or NaN, and both encodings can deliver them, so such a value is
  // written as null.
  if (std::isfinite(o.value)) {
    j["value"] = o.value;
  } else {
    j["value"] = nullptr;
  }
  if (o.ts != 0) j["ts"] = o.ts;
  return j;
}

}  // namespace

Result<std::vector<AggrObservation>> DecodeBinaryDatagram(std::string_view d) {
  if (d.size() < 16)
    return Unexpected(Error("binary: shorter than its header"));
  if (BigEndian(d, 0, 2) != d.size()) {
    return Unexpected(Error("binary: length field does not match"));
  }
  // Layout as read here: 2 bytes of length, 2 of entry count, 8 of host and 4 of time stamp, so
  // entries start at byte 16.
  const size_t n = BigEndian(d, 2, 2);
  const uint64_t host = BigEndian(d, 4, 8);
  const auto ts = static_cast<uint32_t>(BigEndian(d, 12, 4));
  std::vector<AggrObservation> out;
  size_t at = 16;
  for (size_t i = 0; i < n; ++i) {
    // at never exceeds d.size(), so this subtraction can't wrap around. Each entry needs 10 fixed
    // bytes: 8 for the value, 1 for the type and 1 for the name length.
    if (d.size() - at < 10) return Unexpected(Error("binary: entry cut off"));
    AggrObservation o;
    o.host = host;
    o.ts = ts;
    o.binary = true;
    o.value = std::bit_cast<double>(BigEndian(d, at, 8));
    o.type = d[at + 8];
    const size_t len = static_cast<uint8_t>(d[at + 9]);
    at += 10;
    if (d.size() - at < len) return Unexpected(Error("binary: name cut off"));
    if (!IsTypeLetter(o.type)) return Unexpected(Error("binary: unknown type"));
    o.name = std::string(d.substr(at, len));
    at += len;
    out.push_back(std::move(o));
  }
  // The count and the length must agree exactly; a count that is too small leaves bytes over and
  // refuses the whole datagram.
  if (at != d.size()) {
    return Unexpected(Error("binary: bytes after the last entry"));
  }
  return out;
}

Result<std::vector<AggrObservation>> DecodeTextDatagram(std::string_view d) {
  std::vector<AggrObservation> out;
  size_t start = 0;
  // A newline at the very end adds no empty line, because start then equals d.size(). A blank line
  // elsewhere yields one field and is refused. One bad line discards the whole datagram.
  while (start < d.size()) {
    size_t end = d.find('\n', start);
    if (end == std::string_view::npos) end = d.size();
    const std::string_view line = d.substr(start, end - start);
    start = end + 1;
    const auto f = SplitSpaces(line);
    if (f.size() != 3 && f.size() != 4) {
      return Unexpected(Error("text: a line is not [host] name value type"));
    }
    AggrObservation o;
    // k is the index of the name: 0 without a host, 1 with one. The value and the type follow at k
    // + 1 and k + 2.
    size_t k = 0;
    if (f.size() == 4) {
      auto res =
          std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.host);
      if (res.ec != std::errc() || res.ptr != f[0].data() + f[0].size()) {
        return Unexpected(Error("text: bad host"));
      }
      k = 1;
    }
    o.name = std::string(f[k]);
    if (f[k + 2].size() != 1 || !IsTypeLetter(f[k + 2][0])) {
      return Unexpected(Error("text: unknown type"));
    }
    o.type = f[k + 2][0];
    std::string_view value = f[k + 1];
    if (o.type == 't') {
      if (!value.ends_with("us"))
        return Unexpected(Error("text: timing without us"));
      value.remove_suffix(2);
    }
    auto v = ParseDouble(value);
    if (!v || o.name.empty())
      return Unexpected(Error("text: bad value or name"));
    // Timings are scaled by 1000 after the suffix is cut off: "0.0015us" becomes 1.5.
    o.value = o.type == 't' ? *v * 1000 : *v;
    out.push_back(std::move(o));
  }
  if (out.empty()) return Unexpected(Error("text: no lines"));
  return out;
}

Result<std::vector<AggrObservation>> DecodeDatagram(std::string_view d) {
  // Text can match the length test by chance, so a failed binary decode is not final. When both
  // decoders refuse, the caller sees the text decoder's error.
  if (d.size() >= 16 && BigEndian(d, 0, 2) == d.size()) {
    if (auto b = DecodeBinaryDatagram(d)) return b;
  }
  return DecodeTextDatagram(d);
}

AggregatorService::AggregatorService() = default;

AggregatorService::~AggregatorService() { Stop(); }

Result<int> AggregatorService::Start(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Unexpected(Errorf("aggregator: socket: {}", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A large receive buffer: the agent's datagrams must not be lost to a
  // test that reads them a little late.
  int rcvbuf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof sa;
  // getsockname overwrites sa with the bound address, which is how the port picked for port 0
  // becomes known.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return Unexpected(Errorf("aggregator: can't listen on udp 127.0.0.1:{}: {}",
                             port, std::strerror(err)));
  }
  fd_ = fd;
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    std::vector<char> buf(65536);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout bounds how long the thread takes to notice stopping_ when no traffic
      // arrives.
      const int r = ::poll(&p, 1, 100);
      {
        MutexLock lock(mu_);
        if (fd_ < 0 || stopping_) return;
      }
      if (r <= 0) continue;
      // poll can report a datagram that is then dropped, for instance for a bad checksum. A
      // blocking recv would hang there and keep Stop waiting in join.
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      Receive(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  });
  return port_;
}

void AggregatorService::Stop() {
  {
    MutexLock lock(mu_);
    // The lock is released before the join, since the thread needs mu_ to read the flag. The
    // socket is closed only after the join, so the thread never polls a closed descriptor. A
    // second call finds nothing to join or close.
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int AggregatorService::Port() const { return port_; }

void AggregatorService::Receive(std::string_view datagram) {
  if (datagram.empty()) {
    // A sender's probe before it chooses this address.
    MutexLock lock(mu_);
    ++probes_;
    return;
  }
  auto obs = DecodeDatagram(datagram);
  const auto now = std::chrono::system_clock::now();
  MutexLock lock(mu_);
  // Counts malformed datagrams too, but not probes, which returned above.
  ++datagrams_;
  if (!obs) {
    ++malformed_;
    last_error_ = obs.error().Message();
    changed_.NotifyAll();
    return;
  }
  if (!obs->empty() && obs->front().binary) {
    ++binary_datagrams_;
  } else {
    ++text_datagrams_;
  }
  for (AggrObservation& o : *obs) {
    o.received = now;
    // Once kMaxNames names are known, a new name gets no latest value and no count, though it
    // still enters the history. The copy into latest_ must come before the move into recorded_,
    // which empties o.
    if (latest_.size() < kMaxNames || latest_.contains(o.name)) {
      latest_[o.name] = o;
      ++counts_[o.name];
    }
    recorded_.push_back(std::move(o));
    if (recorded_.size() > kMaxRecorded) recorded_.pop_front();
  }
  changed_.NotifyAll();
}

std::vector<AggrObservation> AggregatorService::Observations() const {
  MutexLock lock(mu_);
  return {recorded_.begin(), recorded_.end()};
}

std::map<std::string, AggrObservation> AggregatorService::Latest() const {
  MutexLock lock(mu_);
  return latest_;
}

size_t AggregatorService::Datagrams() const {
  MutexLock lock(mu_);
  return datagrams_;
}

size_t AggregatorService::Malformed() const {
  MutexLock lock(mu_);
  return malformed_;
}

bool AggregatorService::WaitForObservations(
    const std::string& name, size_t count,
    std::chrono::milliseconds timeout) const {
  // A fixed deadline on the steady clock keeps repeated wakeups from extending the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    auto it = counts_.find(name);
    if (it != counts_.end() && it->second >= count) return true;
    if (!changed_.WaitUntil(lock, deadline)) {
      // The count is looked up once more, as it may have been reached just as the wait ended.
      it = counts_.find(name);
      return it != counts_.end() && it->second >= count;
    }
  }
}

Json AggregatorService::State() const {
  MutexLock lock(mu_);
  Json latest = Json::array();
  for (const auto& [name, o] : latest_) latest.push_back(ObservationJson(o));
  return {{"port", port_},
          {"datagrams", datagrams_},
          {"probes", probes_},
          {"binaryDatagrams", binary_datagrams_},
          {"textDatagrams", text_datagrams_},
          {"malformed", malformed_},
          {"lastError", last_error_},
          {"observations", recorded_.size()},
          {"latest", std::move(latest)}};
}

void AggregatorService::Reset() {
  MutexLock lock(mu_);
  recorded_.clear();
  latest_.clear();
  counts_.clear();
  // Only what was received is forgotten; the socket, the port and the thread carry on. Counts
  // restart at zero, so a later WaitForObservations sees only new arrivals.
  datagrams_ = malformed_ = binary_datagrams_ = text_datagrams_ = probes_ = 0;
  last_error_.clear();
}

}  // namespace ox::sandbox
