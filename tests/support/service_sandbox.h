// The monitoring service played by an in-process sandbox, for tests of the
// API client's users:
//
//   ServiceSandbox service{kToken};
//   ASSERT_TRUE(service.Start());
//   auto client = service.NewClient(kToken);   // talks to the sandbox
//
// Its clients send through a transport of the sandbox's own, which keeps no
// idle connection once the sandbox goes; nothing process-wide changes, so
// tests with sandboxes of their own may run side by side.
//
// Thread safety: as the sandbox's; start and end it on the test's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sandbox/sandbox.h"

namespace ox::api {
class Client;
}  // namespace ox::api

namespace ox::net {
class Transport;
}  // namespace ox::net

namespace ox::testsupport {

class ServiceSandbox {
 public:
  // A sandbox that accepts `token`.
  explicit ServiceSandbox(std::string token);
  ~ServiceSandbox();
  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  // Starts the sandbox: its port, or why it did not start.
  Result<int> Start();

  // An API client for `token` pointed at the started sandbox.
  std::shared_ptr<api::Client> NewClient(std::string_view token) const;

  sandbox::Sandbox& Sandbox() const { return *sb_; }

 private:
  std::unique_ptr<sandbox::Sandbox> sb_;
  const std::shared_ptr<net::Transport> transport_;
};

}  // namespace ox::testsupport
