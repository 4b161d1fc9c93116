// The HTTP/1.1 response reader as the transport runs it: header clean-up,
// framing (length, chunked, until close) and the header and body limits,
// fed in pieces of every size.
#include <cstddef>
#include <cstdint>

#include "fuzz/mem_conn.h"
#include "net/transport.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One transport for the run: making one sets up TLS, which costs far
  // more than a response.
  static auto* dialer = new ox::fuzz::MemDialer();
  static auto* transport = [] {
    ox::net::Transport::Options opts;
    opts.dialer = std::shared_ptr<ox::net::Dialer>(dialer, [](auto*) {});
    return new ox::net::Transport(opts);
  }();
  auto [piece, stream] = ox::fuzz::Split(data, size);
  dialer->Reset(stream, piece);
  ox::net::Request req;
  req.method = (piece & 1) ? "GET" : "HEAD";
  req.url = *ox::net::ParseUrl("http://127.0.0.1:8/v2/hosts");
  (void)transport->RoundTrip(req);
  return 0;
}
