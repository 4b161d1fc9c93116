// The environment variables the proxy rules read, for tests that clear
// them (through a ScopedEnv, which puts them back) so that the developer's
// own proxy settings never reach a test.
#pragma once

#include "support/scoped_env.h"

namespace ox::testsupport {

// REQUEST_METHOD marks a CGI environment, where HTTP_PROXY is refused.
inline constexpr const char* kProxyVariables[] = {
    "SOCKS_SERVER", "ALL_PROXY",     "all_proxy",  "NO_PROXY",
    "no_proxy",     "HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
    "https_proxy",  "REQUEST_METHOD"};

// Unsets every one of kProxyVariables in `env`.
inline void ClearProxyVariables(ScopedEnv& env) {
  for (const char* name : kProxyVariables) env.Unset(name);
}

}  // namespace ox::testsupport
