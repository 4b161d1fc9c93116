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
    : sb_(std::make_unique<sandbox::Sandbox>(WithToken(std::move(token)))) {}

ServiceSandbox::~ServiceSandbox() {
  api::SetBaseUrl(std::string(api::kDefaultBaseUrl));
  net::DefaultTransport()->CloseIdleConnections();
}

Result<int> ServiceSandbox::Start() {
  Result<int> port = sb_->Start();
  if (port) api::SetBaseUrl(sb_->BaseUrl());
  return port;
}

}  // namespace ox::testsupport
