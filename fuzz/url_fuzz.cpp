// URLs as options and proxy variables give them: parsing, printing,
// redaction, host and port splitting, query unescaping.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = ox::net::ParseUrl(text)) {
    (void)u->String();
    (void)u->Redacted();
    (void)u->RequestURI();
    (void)u->Hostname();
    (void)u->Port();
  }
  (void)ox::net::RedactUrlText(text);
  (void)ox::net::SplitHostPort(text);
  (void)ox::net::QueryUnescape(text);
  (void)ox::net::QueryEscape(text);
  (void)ox::net::PathEscape(text);
  return 0;
}
