// The cloud tests' basics that need no test data: an environment with no
// AWS_* settings of the developer's, and static keys for a client.
#pragma once

#include <string>
#include <utility>

#include "cloud/credentials.h"
#include "core/error.h"
#include "support/scoped_env.h"

namespace ox::cloud::testing {

// Removes every AWS_* variable for the test's lifetime (so that nothing of
// the developer's setup, and no instance metadata, is reached) and puts
// everything back afterwards.
class AwsEnv : public testsupport::ScopedEnv {
 public:
  AwsEnv() {
    ClearPrefixed("AWS_");
    // Never credentials or a region from the developer's files either.
    Set("AWS_CONFIG_FILE", "/nonexistent/aws-config");
    Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
    Set("AWS_EC2_METADATA_DISABLED", "true");
  }
};

class StaticCredentials : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Retrieve() override { return c_; }

 private:
  Credentials c_;
};

inline Credentials ExampleCredentials(std::string token = "") {
  Credentials c;
  c.access_key_id = "AKIDEXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  c.session_token = std::move(token);
  c.source = "test";
  return c;
}

}  // namespace ox::cloud::testing
