/*
 * Pairs an in-process sandbox with one shared transport; clients from NewClient are aimed at the
 * sandbox's base URL and send over that transport.
 */
#include "support/service_sandbox.h"

#include <utility>

#include "api/client.h"
#include "net/transport.h"

namespace ox::testsupport {

namespace {

sandbox::Options WithToken(std::string token) {
  sandbox::Options opts;
  opts.monitoring.token = std::move(token);
  return opts;
}

}  // namespace

ServiceSandbox::ServiceSandbox(std::string token)
    : sb_(std::make_unique<sandbox::Sandbox>(WithToken(std::move(token)))),
      transport_(std::make_shared<net::Transport>(net::Transport::Options{})) {}

// Runs before the members are destroyed, so the sandbox object still exists while idle connections
// are closed.
ServiceSandbox::~ServiceSandbox() { transport_->CloseIdleConnections(); }

Result<int> ServiceSandbox::Start() { return sb_->Start(); }

std::shared_ptr<api::Client> ServiceSandbox::NewClient(
    std::string_view token) const {
  return api::NewClient(token, sb_->BaseUrl(), transport_);
}

}  // namespace ox::testsupport
