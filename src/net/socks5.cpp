#include "net/socks5.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "net/per_host.h"

namespace ox::net {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kAuthNoAcceptable = 0xff;
constexpr uint8_t kPasswordVersion = 1;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAddrIp4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIp6 = 4;

// Reasons by reply code; codes past the end read "unknown error".
constexpr std::array<std::string_view, 9> kReplyReasons = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// A decimal integer with an optional sign that fits 64 bits, as the usual
// integer conversion of port texts accepts.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) +
      (negative ? 1 : 0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

// Reads exactly n bytes. An end of stream reads "EOF" when nothing came
// and "unexpected EOF" after part of the bytes.
Error ReadFull(Conn& conn, uint8_t* buf, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(reinterpret_cast<char*>(buf) + got, n - got, deadline);
    if (!r) return r.error();
    if (*r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += *r;
  }
  return {};
}

// "<what>: <cause>", keeping the cause's kind so that time-outs stay
// recognisable.
Error Because(std::string what, const Error& cause) {
  return Error(what + ": " + cause.Message(), cause.Kind());
}

void PutByte(std::string& buf, uint8_t b) {
  buf.push_back(static_cast<char>(b));
}

}  // namespace

Socks5::Socks5(std::string user, std::string password, std::string network,
               std::string addr, std::shared_ptr<Dialer> forward)
    : user_(std::move(user)),
      password_(std::move(password)),
      network_(std::move(network)),
      addr_(std::move(addr)),
      forward_(std::move(forward)) {}

Result<ConnPtr> Socks5::Dial(std::string_view network, std::string_view address,
                             Deadline deadline) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Unexpected(
        Error("proxy: no support for SOCKS5 proxy connections of type " +
              std::string(network)));
  }
  if (!forward_) {
    return Unexpected(
        Error("proxy: no dialer to reach SOCKS5 proxy at " + addr_));
  }
  auto conn = forward_->Dial(network_, addr_, deadline);
  if (!conn) return Unexpected(conn.error());
  if (Error err = Connect(**conn, address, deadline)) {
    (*conn)->Close();
    return Unexpected(err);
  }
  return std::move(*conn);
}

Error Socks5::Connect(Conn& conn, std::string_view target,
                      Deadline deadline) const {
  auto hp = SplitHostPort(target);
  if (!hp) return hp.error();
  const std::string& host = hp->first;
  const std::string& port_text = hp->second;
  const auto port = ParseDecimal(port_text);
  if (!port) {
    return Error("proxy: failed to parse port number: " + port_text);
  }
  if (*port < 1 || *port > 0xffff) {
    return Error("proxy: port number out of range: " + port_text);
  }

  if (Error err = Authenticate(conn, deadline)) return err;
  return RequestConnect(conn, host, static_cast<uint16_t>(*port), deadline);
}

Error Socks5::Authenticate(Conn& conn, Deadline deadline) const {
  std::string buf;
  buf.reserve(3 + 3 + user_.size() + password_.size());
  PutByte(buf, kVersion);
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    PutByte(buf, 2);
    PutByte(buf, kAuthNone);
    PutByte(buf, kAuthPassword);
  } else {
    PutByte(buf, 1);
    PutByte(buf, kAuthNone);
  }
  if (Error err = conn.Write(buf, deadline)) {
    return Because(
        "proxy: failed to write greeting to SOCKS5 proxy at " + addr_, err);
  }

  uint8_t reply[4];
  if (Error err = ReadFull(conn, reply, 2, deadline)) {
    return Because(
        "proxy: failed to read greeting from SOCKS5 proxy at " + addr_, err);
  }
  if (reply[0] != kVersion) {
    return Error("proxy: SOCKS5 proxy at " + addr_ +
                 " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == kAuthNoAcceptable) {
    return Error("proxy: SOCKS5 proxy at " + addr_ +
                 " requires authentication");
  }

  // The server's choice rules, even when it picks a method that was not
  // offered; its sub-negotiation then carries empty credentials. The
  // lengths are one byte each: beyond 255 they wrap, as only a server
  // choosing a method never offered can bring about.
  if (reply[1] == kAuthPassword) {
    buf.clear();
    PutByte(buf, kPasswordVersion);
    PutByte(buf, static_cast<uint8_t>(user_.size()));
    buf += user_;
    PutByte(buf, static_cast<uint8_t>(password_.size()));
    buf += password_;
    if (Error err = conn.Write(buf, deadline)) {
      return Because(
          "proxy: failed to write authentication request to SOCKS5 proxy at " +
              addr_,
          err);
    }
    if (Error err = ReadFull(conn, reply, 2, deadline)) {
      return Because(
          "proxy: failed to read authentication reply from SOCKS5 proxy at " +
              addr_,
          err);
    }
    if (reply[1] != 0) {
      return Error("proxy: SOCKS5 proxy at " + addr_ +
                   " rejected username/password");
    }
  }
  return {};
}

Error Socks5::RequestConnect(Conn& conn, const std::string& host, uint16_t port,
                             Deadline deadline) const {
  std::string buf;
  buf.reserve(7 + host.size());
  uint8_t reply[4];
  PutByte(buf, kVersion);
  PutByte(buf, kConnect);
  PutByte(buf, 0);  // reserved
  if (auto ip = ParseIp(host)) {
    if (ip->Is4()) {
      PutByte(buf, kAddrIp4);
      buf.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
    } else {
      PutByte(buf, kAddrIp6);
      buf.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
    }
  } else {
    if (host.size() > 255) {
      return Error("proxy: destination hostname too long: " + host);
    }
    PutByte(buf, kAddrDomain);
    PutByte(buf, static_cast<uint8_t>(host.size()));
    buf += host;
  }
  PutByte(buf, static_cast<uint8_t>(port >> 8));
  PutByte(buf, static_cast<uint8_t>(port & 0xff));
  if (Error err = conn.Write(buf, deadline)) {
    return Because(
        "proxy: failed to write connect request to SOCKS5 proxy at " + addr_,
        err);
  }

  if (Error err = ReadFull(conn, reply, 4, deadline)) {
    return Because(
        "proxy: failed to read connect reply from SOCKS5 proxy at " + addr_,
        err);
  }
  const std::string_view reason = reply[1] < kReplyReasons.size()
                                      ? kReplyReasons[reply[1]]
                                      : "unknown error";
  if (!reason.empty()) {
    return Error("proxy: SOCKS5 proxy at " + addr_ +
                 " failed to connect: " + std::string(reason));
  }

  // The bound address and port mean nothing to us; skip them.
  size_t discard = 0;
  switch (reply[3]) {
    case kAddrIp4:
      discard = 4;
      break;
    case kAddrIp6:
      discard = 16;
      break;
    case kAddrDomain: {
      uint8_t len = 0;
      if (Error err = ReadFull(conn, &len, 1, deadline)) {
        return Because(
            "proxy: failed to read domain length from SOCKS5 proxy at " + addr_,
            err);
      }
      discard = len;
      break;
    }
    default:
      return Error("proxy: got unknown address type " +
                   std::to_string(reply[3]) + " from SOCKS5 proxy at " + addr_);
  }
  uint8_t skip[256];
  if (Error err = ReadFull(conn, skip, discard, deadline)) {
    return Because(
        "proxy: failed to read address from SOCKS5 proxy at " + addr_, err);
  }
  if (Error err = ReadFull(conn, skip, 2, deadline)) {
    return Because("proxy: failed to read port from SOCKS5 proxy at " + addr_,
                   err);
  }
  return {};
}

Result<std::shared_ptr<Dialer>> FromURL(const Url& url,
                                        std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) {
    return Unexpected(Error("proxy: invalid URL"));
  }
  std::string user = url.user.value_or("");
  std::string password = url.password.value_or("");

  std::string addr;
  if (auto hp = SplitHostPort(url.host)) {
    const std::string& port = hp->second;
    bool valid = !port.empty();
    long n = 0;
    for (char c : port) {
      valid = valid && c >= '0' && c <= '9' && n <= 65535;
      if (valid) n = n * 10 + (c - '0');
    }
    if (!valid || n < 1 || n > 65535) {
      return Unexpected(Error("proxy: invalid port in " + url.host));
    }
    addr = url.host;
  } else {
    addr = url.host + ":1080";
    if (!SplitHostPort(addr)) {
      return Unexpected(Error("proxy: invalid Host " + url.host));
    }
  }

  if (url.scheme == "socks5" || url.scheme == "socks") {
    return std::make_shared<Socks5>(std::move(user), std::move(password), "tcp",
                                    std::move(addr), std::move(forward));
  }
  return Unexpected(Error("proxy: unknown scheme: " + url.scheme));
}

}  // namespace ox::net
