// The monitoring service played by an in-process sandbox, for tests of the
// API client's users:
//
//   ServiceSandbox service{kToken};
//   ASSERT_TRUE(service.Start());
//   auto client = api::NewClient(kToken);   // talks to the sandbox
//
// While it lives, once started, the process's API base URL points at the
// sandbox. When it goes, the default URL is back and the shared transport
// keeps no idle connection to it (each test's sandbox has a port of its
// own).
//
// Thread safety: as the sandbox's; start and end it on the test's thread.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "sandbox/sandbox.h"

namespace ox::testsupport {

class ServiceSandbox {
 public:
  // A sandbox that accepts `token`.
  explicit ServiceSandbox(std::string token);
  ~ServiceSandbox();
  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  // Starts the sandbox and points the API base URL at it: its port, or why
  // it did not start.
  Result<int> Start();

  sandbox::Sandbox& sandbox() const { return *sb_; }

 private:
  std::unique_ptr<sandbox::Sandbox> sb_;
};

}  // namespace ox::testsupport
