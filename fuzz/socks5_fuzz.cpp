// A SOCKS5 proxy's replies to the client's greeting, login and connect
// request, with and without a user name.
#include <cstddef>
#include <cstdint>

#include "fuzz/mem_conn.h"
#include "net/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [piece, stream] = ox::fuzz::Split(data, size);
  const bool login = piece & 1;
  ox::net::Socks5 proxy(login ? "user" : "", login ? "secret" : "", "tcp",
                        "127.0.0.1:1080",
                        std::make_shared<ox::fuzz::MemDialer>(stream, piece));
  (void)proxy.Dial("tcp", (piece & 2) ? "api.example.com:443" : "[::1]:8080");
  return 0;
}
