// Container credentials: the endpoint a container platform names in the
// environment hands out the task's role credentials over HTTP.
//
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is added to `endpoint`; else
// AWS_CONTAINER_CREDENTIALS_FULL_URI is taken as it is, and it must be
// https, or http to a loopback address or the container agent's. The
// Authorization header is the content of the file
// AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE names (read on every fetch: the
// platform rotates it), else AWS_CONTAINER_AUTHORIZATION_TOKEN. Each GET
// may take 2 s; a failure that may pass (no answer, 5xx) is tried again
// after 1 s, three attempts in all, while a refusal (4xx) is final. Error
// texts begin "container credentials" and never carry the token nor the
// answer.
//
// Thread safety: may be called from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cloud/credentials.h"  // Credentials; declares Clock, RoundTripper
#include "core/error.h"

namespace ox::cloud {

// The credentials, Source "container"; absent when the environment (read
// through `getenv`) names no container endpoint. `clock` paces the waits
// between attempts.
Result<std::optional<Credentials>> FetchContainerCredentials(
    const std::function<std::string(const char*)>& getenv,
    const std::string& endpoint, net::RoundTripper& transport, Clock& clock);

}  // namespace ox::cloud
