// The HTTP/1.1 response reader as the transport runs it: header clean-up,
// framing (length, chunked, until close) and the header and body limits,
// fed in pieces of every size.
#include <cstddef>
#include <cstdint>

#include "fuzz/mem_conn.h"
#include "net/transport.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [piece, stream] = ox::fuzz::Split(data, size);
  ox::net::Transport::Options opts;
  opts.dialer = std::make_shared<ox::fuzz::MemDialer>(stream, piece);
  ox::net::Transport transport(opts);
  ox::net::Request req;
  req.method = (piece & 1) ? "GET" : "HEAD";
  req.url = *ox::net::ParseUrl("http://127.0.0.1:8/v2/hosts");
  (void)transport.RoundTrip(req);
  return 0;
}
