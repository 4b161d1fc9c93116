// Container credentials against a scripted endpoint and a fake clock. Every
// secret contains "s3cr3t"; no error text may show one.
#include "cloud/container_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "net/transport.h"
#include "support/temp_dir.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEndpoint = "http://127.0.0.1:9";
// This is kEndpoint plus "/creds/v1", so a case with the relative URI and one with the full URI
// must both end up requesting the same address.
constexpr const char* kUrl = "http://127.0.0.1:9/creds/v1";

net::Response Answer(int status, std::string status_text, std::string body) {
  net::Response r;
  r.status_code = status;
  r.status = std::move(status_text);
  r.proto = "HTTP/1.1";
  r.body = std::move(body);
  return r;
}

// Answers the n-th request (from 1) with `answer(n, request)`.
class ScriptedEndpoint : public net::RoundTripper {
 public:
  using Answerer =
      std::function<Result<net::Response>(int n, const net::Request& req)>;
  explicit ScriptedEndpoint(Answerer answer) : answer_(std::move(answer)) {}

  // The request is recorded under the lock, but the answerer runs after it is released, so a
  // scripted answer never holds up Requests(). The number is taken after the push, which makes the
  // first request 1.
  Result<net::Response> RoundTrip(const net::Request& req) override {
    int n = 0;
    {
      MutexLock lock(mu_);
      requests_.push_back(req);
      n = static_cast<int>(requests_.size());
    }
    return answer_(n, req);
  }
  // Hands out a copy made under the lock, so a test may count requests while another thread is
  // still fetching.
  std::vector<net::Request> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  const Answerer answer_;
  mutable Mutex mu_;
  std::vector<net::Request> requests_ GUARDED_BY(mu_);
};

// The container endpoint: credentials for "Bearer good-s3cr3t", 401 else.
Result<net::Response> Container(int, const net::Request& req) {
  // The comparison is exact: a token still carrying its file's trailing newline would get the 401,
  // so success also proves the trimming.
  if (net::HeaderValue(req.headers, "Authorization") != "Bearer good-s3cr3t") {
    return Answer(401, "401 Unauthorized", "denied");
  }
  return Answer(200, "200 OK",
                R"({"AccessKeyId": "ASIACONT", "SecretAccessKey": "cont-s3cr3t",
                    "Token": "cont-token-s3cr3t",
                    "Expiration": "2100-01-01T00:00:00Z"})");
}

class ContainerCredentialsTest : public ::testing::Test {
 protected:
  // Runs one fetch with `env` standing in for the process environment; a name not in the map reads
  // as empty, which the fetch treats as unset. The check for leaked secrets sits here so that each
  // test calling this helper gets it on failure.
  Result<std::optional<Credentials>> Fetch(
      const std::map<std::string, std::string>& env,
      net::RoundTripper& endpoint) {
    auto getenv = [&env](const char* name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    auto r = FetchContainerCredentials(getenv, kEndpoint, endpoint, clock_);
    if (!r) {
      EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cr3t")));
    }
    return r;
  }

  std::string TokenFile(const std::string& text) {
    return tmp_.Write("token", text);
  }

  // Shared by the fetches of a test; the retry test moves it by hand instead of waiting in real
  // time.
  FakeClock clock_;
  testsupport::TempDir tmp_;
};

TEST_F(ContainerCredentialsTest, EnvironmentChoosesEndpointAndToken) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // "" for success
  };
  // The relative case also sets a full URI that would be refused and a token that would get a 401.
  // It can pass only if the relative URI and the token file both take precedence.
  const Case cases[] = {
      {"full URI with a token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kUrl},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer good-s3cr3t"}},
       ""},
      {"relative URI, the token file wins",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds/v1"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/x"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
         TokenFile("Bearer good-s3cr3t\n")},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer bad-s3cr3t"}},
       ""},
      {"refused",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kUrl},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer bad-s3cr3t"}},
       std::string("container credentials: GET ") + kUrl +
           ": 401 Unauthorized"},
      {"plain http to another host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "host \"192.0.2.1\" is not allowed"},
      {"a token with a line break",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", kUrl},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: s3cr3t"}},
       "holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(Container);
    auto r = Fetch(c.env, endpoint);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      // Refusals are final; bad settings never reach the network.
      EXPECT_EQ(endpoint.Requests().size(),
                c.error.find("401") == std::string::npos ? 0u : 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Two layers are checked: the Result holds no error, and the optional inside it holds
    // credentials.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->access_key_id, "ASIACONT");
    EXPECT_EQ((*r)->session_token, "cont-token-s3cr3t");
    EXPECT_EQ((*r)->source, "container");
    ASSERT_EQ(endpoint.Requests().size(), 1u);
    const net::Request req = endpoint.Requests()[0];
    EXPECT_EQ(req.url.String(), kUrl);
    EXPECT_EQ(net::HeaderValue(req.headers, "Accept"), "application/json");
  }

  // An empty environment is a success without credentials, not an error, so callers can tell "not
  // configured" from "failed".
  ScriptedEndpoint unused(Container);
  auto none = Fetch({}, unused);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Failures that may pass are tried three times in all, a second apart on
// the clock.
TEST_F(ContainerCredentialsTest, RetriesWhatMayPassOneSecondApart) {
  struct Case {
    const char* name;
    int failures;      // answers before the good one
    bool unreachable;  // failures are transport errors, not 503s
    std::string error;
  };
  // Three failures use up all the attempts, so the good answer is never reached and the last
  // failure is what comes back.
  const Case cases[] = {
      {"503 then credentials", 2, false, ""},
      {"unreachable then credentials", 1, true, ""},
      {"503 throughout", 3, false,
       std::string("container credentials: GET ") + kUrl +
           ": 503 Service Unavailable"},
      {"unreachable throughout", 3, true,
       "container credentials: connection refused"},
  };
  const std::map<std::string, std::string> env = {
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", kUrl},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer good-s3cr3t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(
        [&c](int n, const net::Request& req) -> Result<net::Response> {
          // With failures at 2, requests 1 and 2 fail and request 3 gets the credentials.
          if (n > c.failures) return Container(n, req);
          if (c.unreachable) return Unexpected(Error("connection refused"));
          return Answer(503, "503 Service Unavailable", "");
        });
    // A placeholder that the fetching thread overwrites. It is read only after join(), so it needs
    // no lock.
    Result<std::optional<Credentials>> r = std::nullopt;
    // The fetch blocks in the clock's sleep until this thread advances the time, so it needs a
    // thread of its own.
    std::thread fetch([&] { r = Fetch(env, endpoint); });
    // Three attempts have at most two waits between them: 1 failure gives 1 wait, while 2 and 3
    // failures both give 2.
    const size_t waits = std::min(c.failures, 2);
    for (size_t i = 1; i <= waits; ++i) {
      // The clock may move only once the fetch is asleep. Advanced earlier, the fetch would
      // compute its wake-up time from the later clock and the steps below would fall short of it.
      EXPECT_TRUE(clock_.AwaitSleepers(1));
      EXPECT_EQ(endpoint.Requests().size(), i);
      clock_.Advance(999ms);
      EXPECT_EQ(endpoint.Requests().size(), i);  // not before the second
      clock_.Advance(1ms);
    }
    fetch.join();
    // One request precedes each wait and one follows the last, so the four cases send 3, 2, 3 and
    // 3.
    EXPECT_EQ(endpoint.Requests().size(), waits + 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->access_key_id, "ASIACONT");
    } else {
      ASSERT_FALSE(r);
      // The whole text is compared, which also shows that the error is wrapped once, however many
      // attempts failed.
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ox::cloud
