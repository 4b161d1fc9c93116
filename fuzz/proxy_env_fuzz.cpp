// The proxy variables: HTTPS_PROXY, HTTP_PROXY and NO_PROXY (lines of the
// input, in that order) against a few targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/env_proxy.h"
#include "net/url.h"

// Builds a proxy chooser from the first three lines of the input and asks it about fixed targets,
// then about a URL taken from the rest of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = [&]() {
    const size_t nl = text.find('\n');
    std::string out(text.substr(0, nl));
    // Once the text is used up, further calls return empty strings, so input with fewer than three
    // lines leaves the later settings empty.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return out;
  };
  ox::net::HttpProxyConfig cfg;
  cfg.https_proxy = line();
  cfg.http_proxy = line();
  cfg.no_proxy = line();
  cfg.cgi = !text.empty() && text[0] == 'c';
  ox::net::ProxyFunc choose = ox::net::MakeProxyFunc(cfg);
  for (std::string_view target :
       {"https://api.example.com/v2", "http://10.1.2.3:8080/", "https://[::1]/",
        "http://sub.example.com:80/x", "https://example.com:8443"}) {
    (void)choose(*ox::net::ParseUrl(target));
  }
  if (!text.empty()) {
    // The first byte left was the cgi switch above, so the URL starts at the second.
    if (auto u = ox::net::ParseUrl(text.substr(1))) (void)choose(*u);
  }
  return 0;
}
