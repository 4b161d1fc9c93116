// Helpers for the cloud client's tests: the test data beside them, an
// environment with no AWS_* settings of the developer's, a scripted
// transport, static credentials, and botocore (Debian's python3-botocore)
// as the reference peer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/credentials.h"
#include "core/error.h"
#include "core/mutex.h"
#include "net/transport.h"

extern char** environ;

namespace ox::cloud::testing {

// This folder, as the build names it (__FILE__ may be relative to the build
// directory, which tests do not run in).
inline const std::filesystem::path kSourceDir = OX_CLOUD_SOURCE_DIR;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes every AWS_* variable for the test's lifetime (so that nothing of
// the developer's setup, and no instance metadata, is reached) and puts
// everything back afterwards.
class AwsEnv {
 public:
  AwsEnv() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string::npos || !entry.starts_with("AWS_")) continue;
      saved_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
    // Never credentials or a region from the developer's files either.
    Set("AWS_CONFIG_FILE", "/nonexistent/aws-config");
    Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
    Set("AWS_EC2_METADATA_DISABLED", "true");
  }
  ~AwsEnv() {
    for (char** e = environ; *e != nullptr;) {
      std::string entry(*e);
      if (entry.starts_with("AWS_")) {
        ::unsetenv(entry.substr(0, entry.find('=')).c_str());
        e = environ;  // the array changed
      } else {
        ++e;
      }
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  AwsEnv(const AwsEnv&) = delete;
  AwsEnv& operator=(const AwsEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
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
  c.AccessKeyId = "AKIDEXAMPLE";
  c.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  c.SessionToken = std::move(token);
  c.Source = "test";
  return c;
}

// Answers from a script, in order; records every request it was given.
// When the script runs out it answers 500.
class FakeTransport : public net::RoundTripper {
 public:
  void Respond(int status, std::string body, net::Headers headers = {}) {
    net::Response r;
    r.status_code = status;
    r.status =
        std::to_string(status) + (status == 200   ? " OK"
                                  : status == 400 ? " Bad Request"
                                  : status == 404 ? " Not Found"
                                  : status == 503 ? " Service Unavailable"
                                                  : " Status");
    r.proto = "HTTP/1.1";
    r.headers = std::move(headers);
    r.body = std::move(body);
    MutexLock lock(mu_);
    script_.push_back(std::move(r));
  }
  void Fail(Error err) {
    MutexLock lock(mu_);
    script_.push_back(Unexpected(std::move(err)));
  }

  Result<net::Response> RoundTrip(const net::Request& req) override {
    MutexLock lock(mu_);
    requests_.push_back(req);
    if (script_.empty()) {
      net::Response r;
      r.status_code = 500;
      r.status = "500 Internal Server Error";
      return r;
    }
    Result<net::Response> r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

  std::vector<net::Request> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  mutable Mutex mu_;
  std::deque<Result<net::Response>> script_ GUARDED_BY(mu_);
  std::vector<net::Request> requests_ GUARDED_BY(mu_);
};

// ---- botocore ---------------------------------------------------------

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool BotocoreAvailable() {
  static const bool ok =
      ::access(kPython, X_OK) == 0 &&
      std::system(
          "/usr/bin/python3 -c 'import botocore.auth' >/dev/null 2>&1") == 0;
  return ok;
}

#define OX_REQUIRE_BOTOCORE()                     \
  if (!::ox::cloud::testing::BotocoreAvailable()) \
  GTEST_SKIP() << "botocore is missing (apt-get install python3-botocore)"

// Runs testdata/botocore_peer.py on `jobs`; its answers, one per job.
// Ordered JSON: botocore serialises members in the order it is given them.
using OJson = nlohmann::ordered_json;
inline nlohmann::json RunBotocore(const OJson& jobs) {
  char dir_tmpl[] = "/tmp/oxbotoXXXXXX";
  const char* dir = ::mkdtemp(dir_tmpl);
  EXPECT_NE(dir, nullptr);
  if (dir == nullptr) return nullptr;
  const std::string in = std::string(dir) + "/in.json";
  const std::string out = std::string(dir) + "/out.json";
  const std::string err = std::string(dir) + "/err.txt";
  std::ofstream(in, std::ios::binary) << jobs.dump();
  const std::string cmd =
      std::string(kPython) + " " +
      (kSourceDir / "testdata" / "botocore_peer.py").string() + " <" + in +
      " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  std::string text = ReadFile(out);
  EXPECT_EQ(rc, 0) << ReadFile(err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  nlohmann::json result =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(result.is_array()) << text;
  return result;
}

}  // namespace ox::cloud::testing
