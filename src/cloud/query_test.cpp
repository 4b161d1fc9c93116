// The Query protocol and what every operation shares: form encoding, time
// stamps, error answers, endpoints, the standard retry mode, and STS.
#include "cloud/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/endpoints.h"
#include "cloud/retry.h"
#include "cloud/sts.h"
#include "core/clock.h"
#include "sandbox/sandbox.h"
#include "support/cloud_fixtures.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using testing::AwsEnv;
using testing::ExampleCredentials;
using testing::FakeTransport;
using testing::StaticCredentials;

TEST(QueryTest, FormEncodingIsRfc3986) {
  EXPECT_EQ(EncodeForm({{"Action", "X"},
                        {"Marker", "c2Ft/LW+bmV4dA=="},
                        {"Name", "a b~c-d_e.f"},
                        {"Arn", "arn:aws:rds:us-east-1:1:cluster:x"},
                        {"Utf8", "\xc3\xbc"},
                        {"Empty", ""}}),
            "Action=X&Marker=c2Ft%2FLW%2BbmV4dA%3D%3D&Name=a%20b~c-d_e.f&"
            "Arn=arn%3Aaws%3Ards%3Aus-east-1%3A1%3Acluster%3Ax&Utf8=%C3%BC&"
            "Empty=");
}

TEST(QueryTest, Timestamps) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / February / 27} + 18h + 22min + 45s;
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  const Case good[] = {
      {"2024-02-27T18:22:45.012Z", base + 12ms},
      {"2024-02-27T18:22:45Z", base},
      {"2024-02-27T18:22:45", base},
      {"2024-02-27T20:22:45+02:00", base},
      {"2024-02-27T16:52:45-0130", base},
      {"2024-02-27T18:22:45.123456789Z", base + 123456789ns},
      {"1709058165", base},
      {"1.709058165012E9", base + 12ms},
  };
  for (const Case& c : good) {
    Result<Time> t = ParseTimestamp(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* bad :
       {"", "yesterday", "2024-02-30T00:00:00Z", "2024-02-27T25:00:00Z",
        "2024-02-27T18:22:45.Z", "2024-02-27T18:22:45Zjunk", "2024-02-27",
        // Outside what the clock holds (1677 to 2262): refused, not
        // overflowed.
        "5E10", "-5e10", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad).has_value()) << bad;
  }
}

TEST(QueryTest, ReaderKeepsAbsentEmptyAndMalformedApart) {
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string("<R><S>a &amp; b</S><E/><I>42</I><B>false</B><L/>"
                      "<M><member>x</member><member/></M><Bad>4x</Bad></R>"));
  pugi::xml_node r = doc.child("R");
  XmlReader rd;
  EXPECT_EQ(rd.String(r, "S"), "a & b");
  EXPECT_EQ(rd.String(r, "E"), "");
  EXPECT_EQ(rd.String(r, "Missing"), std::nullopt);
  EXPECT_EQ(rd.Int(r, "I"), 42);
  EXPECT_EQ(rd.Bool(r, "B"), false);
  EXPECT_EQ(rd.StringList(r, "L", "member"), std::vector<std::string>{});
  EXPECT_EQ(rd.StringList(r, "M", "member"),
            (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(rd.StringList(r, "Missing", "member"), std::nullopt);
  EXPECT_FALSE(rd.err);
  EXPECT_EQ(rd.Int(r, "Bad"), std::nullopt);
  EXPECT_EQ(rd.err.Message(), R"(bad integer value "4x" in <Bad>)");
}

// Every Query error sample of the wire notes, and answers that are not
// error documents.
TEST(QueryTest, ErrorAnswers) {
  const auto samples = testing::kSourceDir / "testdata" / "wire-samples";
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {testing::ReadFile(samples / "docdb-error-DBClusterNotFoundFault.xml"),
       404, "DBClusterNotFoundFault: DBCluster no-such-cluster not found."},
      {testing::ReadFile(samples / "docdb-error-DBInstanceNotFound.xml"), 404,
       "DBInstanceNotFound: DBInstance no-such-instance not found."},
      {testing::ReadFile(samples / "docdb-error-Throttling.xml"), 400,
       "Throttling: Rate exceeded"},
      {"<Response><Errors><Error><Code>Odd</Code></Error></Errors></Response>",
       400, "Odd"},
      {"<html><body>Bad gateway</body></html>", 503,
       "503: Service Unavailable"},
      {"", 404, "404: Not Found"},
  };
  for (const Case& c : cases) {
    FakeTransport t;
    t.Respond(c.status, c.body);
    ServiceConfig cfg;
    cfg.endpoint = {*net::ParseUrl("https://rds.us-east-1.amazonaws.com"),
                    "us-east-1"};
    cfg.signing_name = "rds";
    cfg.credentials = std::make_shared<StaticCredentials>(ExampleCredentials());
    cfg.transport = &t;
    cfg.max_attempts = 1;
    QueryClient client(cfg, "2014-10-31");
    Result<QueryResponse> r = client.Call("DescribeDBClusters", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Status(), c.status);
  }
}

// A 2xx answer that is not the operation's document must never read as an
// empty result (no clusters, no instances).
TEST(QueryTest, UnexpectedSuccessAnswersAreErrors) {
  for (const char* body : {"", "<html>captive portal</html>",
                           "<DescribeDBInstancesResponse><ResponseMetadata/>"
                           "</DescribeDBInstancesResponse>"}) {
    FakeTransport t;
    t.Respond(200, body);
    ServiceConfig cfg;
    cfg.endpoint = {*net::ParseUrl("https://rds.us-east-1.amazonaws.com"),
                    "us-east-1"};
    cfg.signing_name = "rds";
    cfg.transport = &t;
    QueryClient client(cfg, "2014-10-31");
    Result<QueryResponse> r = client.Call("DescribeDBInstances", {});
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().Message().starts_with(
        "DescribeDBInstances: unexpected answer"))
        << r.error().Message();
  }
}

TEST(EndpointsTest, PartitionsAndOverrides) {
  AwsEnv env;
  struct Case {
    const ServiceInfo* service;
    std::string region;
    std::string want;
  };
  const Case cases[] = {
      {&kDocdbService, "us-east-1", "https://rds.us-east-1.amazonaws.com/"},
      {&kDocdbService, "eu-central-2",
       "https://rds.eu-central-2.amazonaws.com/"},
      {&kDocdbService, "cn-northwest-1",
       "https://rds.cn-northwest-1.amazonaws.com.cn/"},
      {&kSsmService, "us-gov-west-1",
       "https://ssm.us-gov-west-1.amazonaws.com/"},
      {&kSsmService, "ap-southeast-4",
       "https://ssm.ap-southeast-4.amazonaws.com/"},
      {&kStsService, "cn-north-1", "https://sts.cn-north-1.amazonaws.com.cn/"},
      // The isolated partitions, with the suffixes of the SDKs' data.
      {&kDocdbService, "us-iso-east-1",
       "https://rds.us-iso-east-1.c2s.ic.gov/"},
      {&kSsmService, "us-isob-east-1",
       "https://ssm.us-isob-east-1.sc2s.sgov.gov/"},
      {&kStsService, "eu-isoe-west-1",
       "https://sts.eu-isoe-west-1.cloud.adc-e.uk/"},
      {&kDocdbService, "us-isof-south-1",
       "https://rds.us-isof-south-1.csp.hci.ic.gov/"},
  };
  for (const Case& c : cases) {
    Result<ServiceEndpoint> e = ResolveEndpoint(*c.service, c.region);
    ASSERT_TRUE(e.has_value()) << c.region;
    EXPECT_EQ(e->url.String(), c.want);
    EXPECT_EQ(e->signing_region, c.region);
  }
  EXPECT_EQ(PartitionOf("cn-north-1").name, "aws-cn");
  EXPECT_EQ(PartitionOf("us-gov-east-1").name, "aws-us-gov");
  EXPECT_EQ(PartitionOf("eu-west-3").name, "aws");
  EXPECT_EQ(PartitionOf("us-isob-east-1").name, "aws-iso-b");
  EXPECT_EQ(PartitionOf("us-isof-east-1").name, "aws-iso-f");

  Result<ServiceEndpoint> global = ResolveStsEndpoint("");
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global->url.String(), "https://sts.amazonaws.com/");
  EXPECT_EQ(global->signing_region, "us-east-1");

  // The service's own variable beats the global one; the signing region
  // stays the configured one.
  env.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:1/global");
  env.Set("AWS_ENDPOINT_URL_DOCDB", "http://127.0.0.1:2");
  EXPECT_EQ(ResolveEndpoint(kDocdbService, "eu-west-1")->url.String(),
            "http://127.0.0.1:2");
  EXPECT_EQ(ResolveEndpoint(kDocdbService, "eu-west-1")->signing_region,
            "eu-west-1");
  EXPECT_EQ(ResolveEndpoint(kSsmService, "eu-west-1")->url.String(),
            "http://127.0.0.1:1/global");
  EXPECT_EQ(ResolveStsEndpoint("")->url.String(), "http://127.0.0.1:1/global");
  env.Set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(ResolveEndpoint(kSsmService, "eu-west-1")->url.String(),
            "https://ssm.eu-west-1.amazonaws.com/");
  env.Unset("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");

  env.Set("AWS_ENDPOINT_URL_SSM", "ftp://user:secret@host/");
  Result<ServiceEndpoint> bad = ResolveEndpoint(kSsmService, "eu-west-1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            R"(invalid AWS_ENDPOINT_URL_SSM "ftp://user:xxxxx@host/": want an )"
            R"(http or https URL)");

  EXPECT_EQ(ResolveEndpoint(kDocdbService, "").error().Message(),
            "missing region");
  EXPECT_EQ(ResolveEndpoint(kDocdbService, "evil.com/x").error().Message(),
            R"(invalid region name "evil.com/x")");
}

// ---- retries ----------------------------------------------------------

class RetryTest : public ::testing::Test {
 protected:
  ServiceConfig Config() {
    ServiceConfig cfg;
    cfg.endpoint = {*net::ParseUrl("https://rds.us-east-1.amazonaws.com"),
                    "us-east-1"};
    cfg.signing_name = "rds";
    cfg.credentials = std::make_shared<StaticCredentials>(ExampleCredentials());
    cfg.transport = &transport_;
    cfg.clock = &clock_;
    cfg.random = &random_;
    return cfg;
  }

  // Never waits: a wait is recorded and moves the wall clock on by its
  // whole seconds and one more, as if the request took a second.
  class SteppingClock final : public Clock {
   public:
    explicit SteppingClock(RetryTest& t) : t_(t) {}
    WallTime Now() const override { return t_.now_; }
    SteadyTime SteadyNow() const override { return steady_; }

   private:
    int DoSelectUntil(std::span<Selectable* const>,
                      SteadyTime deadline) override {
      const auto d = deadline - steady_;
      t_.sleeps_.push_back(d);
      t_.now_ += std::chrono::duration_cast<std::chrono::seconds>(d) + 1s;
      steady_ = deadline;
      return -1;
    }
    RetryTest& t_;
    SteadyTime steady_{};
  };
  static std::string Throttling() {
    return "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code>"
           "<Message>Rate exceeded</Message></Error></ErrorResponse>";
  }
  static std::string Ok() {
    return "<DescribeDBClustersResponse><DescribeDBClustersResult/>"
           "</DescribeDBClustersResponse>";
  }

  FakeTransport transport_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year(2024) / 3 / 4};
  SteppingClock clock_{*this};
  FixedRandom random_{0.75};
};

TEST_F(RetryTest, ThrottlingIsRetriedThreeAttemptsAtMost) {
  for (int i = 0; i < 4; ++i) transport_.Respond(400, Throttling());
  QueryClient c(Config(), "2014-10-31");
  Result<QueryResponse> r = c.Call("DescribeDBClusters", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Throttling: Rate exceeded");
  ASSERT_EQ(transport_.Requests().size(), 3u);
  // Full jitter: random * 2^(n-1) seconds before retry n.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{750ms, 1500ms}));
  // Every attempt is signed afresh with its own time stamp.
  std::vector<std::string> dates;
  for (const net::Request& req : transport_.Requests()) {
    dates.emplace_back(net::HeaderValue(req.headers, "X-Amz-Date"));
    EXPECT_EQ(net::HeaderValue(req.headers, "User-Agent"), kUserAgent);
    EXPECT_EQ(req.timeout, kRequestTimeout);
  }
  EXPECT_EQ(dates,
            (std::vector<std::string>{"20240304T000000Z", "20240304T000001Z",
                                      "20240304T000003Z"}));
}

// SignatureDoesNotMatch quotes the canonical request, session token
// included; neither it nor the secret key may reach the error text.
TEST_F(RetryTest, ServiceMessagesNeverCarryTheCredentials) {
  ServiceConfig cfg = Config();
  Credentials creds = ExampleCredentials();
  creds.session_token = "TOKEN-7f3a";
  cfg.credentials = std::make_shared<StaticCredentials>(creds);
  transport_.Respond(
      403,
      "<ErrorResponse><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</"
      "Code>"
      "<Message>The request signature we calculated does not match. key " +
          creds.secret_access_key +
          "\n\nThe Canonical String for this request should have been\n"
          "'POST\n/\n\nx-amz-security-token:TOKEN-7f3a\n'</Message></Error>"
          "</ErrorResponse>");
  QueryClient c(cfg, "2014-10-31");
  Result<QueryResponse> r = c.Call("DescribeDBClusters", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "SignatureDoesNotMatch: The request signature we calculated does "
            "not match. key xxxxx");
}

TEST_F(RetryTest, WhatIsRetried) {
  struct Case {
    const char* name;
    std::function<void(FakeTransport&)> first;
    bool retried;
  };
  const Case cases[] = {
      {"503", [](FakeTransport& t) { t.Respond(503, ""); }, true},
      {"504 with a body", [](FakeTransport& t) { t.Respond(504, "<html/>"); },
       true},
      {"connection refused",
       [](FakeTransport& t) {
         t.Fail(Error(R"(Post "https://rds/": connection refused)"));
       },
       true},
      {"time-out",
       [](FakeTransport& t) {
         t.Fail(
             Error("timeout awaiting response headers", ErrorKind::kTimeout));
       },
       true},
      {"transient code",
       [](FakeTransport& t) {
         t.Respond(400,
                   "<ErrorResponse><Error><Code>RequestTimeout</Code></Error>"
                   "</ErrorResponse>");
       },
       true},
      {"not found",
       [](FakeTransport& t) {
         t.Respond(404,
                   "<ErrorResponse><Error><Code>DBClusterNotFoundFault</Code>"
                   "</Error></ErrorResponse>");
       },
       false},
      {"access denied",
       [](FakeTransport& t) {
         t.Respond(403,
                   "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code>"
                   "</Error></ErrorResponse>");
       },
       false},
      {"plain 429", [](FakeTransport& t) { t.Respond(429, ""); }, false},
      {"501", [](FakeTransport& t) { t.Respond(501, ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    c.first(t);
    t.Respond(200, Ok());
    ServiceConfig cfg = Config();
    cfg.transport = &t;
    QueryClient client(cfg, "2014-10-31");
    Result<QueryResponse> r = client.Call("DescribeDBClusters", {});
    EXPECT_EQ(r.has_value(), c.retried);
    EXPECT_EQ(t.Requests().size(), c.retried ? 2u : 1u);
  }
}

TEST_F(RetryTest, CredentialFailureEndsTheCallAtOnce) {
  class NoCredentials : public CredentialsProvider {
   public:
    Result<Credentials> Retrieve() override {
      return Unexpected(Error("no valid credentials found"));
    }
  };
  ServiceConfig cfg = Config();
  cfg.credentials = std::make_shared<NoCredentials>();
  QueryClient c(cfg, "2014-10-31");
  Result<QueryResponse> r = c.Call("DescribeDBClusters", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no valid credentials found");
  EXPECT_TRUE(transport_.Requests().empty());
}

TEST(RetryQuotaTest, StopsRetryStormsAndRefills) {
  RetryQuota q;
  int cost = 0;
  int retries = 0;
  while (q.Acquire(false, cost)) ++retries;
  EXPECT_EQ(retries, RetryQuota::kCapacity / RetryQuota::kRetryCost);
  EXPECT_FALSE(q.Acquire(true, cost));
  q.Release(RetryQuota::kRetryCost);  // a call that succeeded on a retry
  q.Release(0);                       // one that needed none
  EXPECT_EQ(q.Available(), RetryQuota::kRetryCost + 1);
  ASSERT_TRUE(q.Acquire(false, cost));
  EXPECT_EQ(cost, RetryQuota::kRetryCost);
  for (int i = 0; i < 1000; ++i) q.Release(0);
  EXPECT_EQ(q.Available(), RetryQuota::kCapacity);
}

TEST(RetryQuotaTest, BackoffIsCapped) {
  EXPECT_EQ(BackoffDelay(1, 0.0), 0ns);
  EXPECT_EQ(BackoffDelay(1, 1.0), 1s);
  EXPECT_EQ(BackoffDelay(3, 0.5), 2s);
  EXPECT_EQ(BackoffDelay(10, 0.99), 20s);
}

// ---- STS ----------------------------------------------------------------

// Our STS request bodies equal botocore's.
TEST(StsTest, RequestBodiesMatchBotocore) {
  OX_REQUIRE_BOTOCORE();
  // What sts.cpp sends, in its order; checked through a fake endpoint.
  AwsEnv env;
  sandbox::Options opts;
  opts.cloud.check_signatures = false;
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start().has_value());
  env.Set("AWS_ENDPOINT_URL_STS", sb.CloudUrl());
  std::shared_ptr<StsClient> sts = NewStsClient("eu-west-1");
  ASSERT_TRUE(sts->AssumeRole({"arn:aws:iam::123456789012:role/x y", "sess/1",
                               "ext:id=1", 900},
                              ExampleCredentials())
                  .has_value());
  ASSERT_TRUE(sts->AssumeRoleWithWebIdentity(
                     {"arn:aws:iam::123456789012:role/web", "web-session",
                      "eyJ0eXAi.OiJKV1Q+/==", std::nullopt})
                  .has_value());
  std::vector<sandbox::RecordedRequest> sent = sb.Requests();
  ASSERT_EQ(sent.size(), 2u);
  const testing::OJson jobs = testing::OJson::parse(R"([
    {"kind": "serialize", "service": "sts", "operation": "AssumeRole",
     "params": {"RoleArn": "arn:aws:iam::123456789012:role/x y",
                "RoleSessionName": "sess/1", "DurationSeconds": 900,
                "ExternalId": "ext:id=1"}},
    {"kind": "serialize", "service": "sts",
     "operation": "AssumeRoleWithWebIdentity",
     "params": {"RoleArn": "arn:aws:iam::123456789012:role/web",
                "RoleSessionName": "web-session",
                "WebIdentityToken": "eyJ0eXAi.OiJKV1Q+/=="}}])");
  nlohmann::json answers = testing::RunBotocore(jobs);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(sent[0].body, answers[0]["body"].get<std::string>());
  EXPECT_EQ(sent[1].body, answers[1]["body"].get<std::string>());
  // Signed with the source keys; the web identity call unsigned.
  EXPECT_NE(sent[0].Header("Authorization").find("/eu-west-1/sts/aws4_request"),
            std::string::npos);
  EXPECT_EQ(sent[1].Header("Authorization"), "");
}

// Against the sandbox, which checks our signatures: the issued
// credentials come back whole, expiry included, and work for a signed call.
TEST(StsTest, AssumeRoleEndToEnd) {
  AwsEnv env;
  sandbox::Options opts;
  opts.cloud.credentials = {ExampleCredentials()};
  opts.cloud.sts_roles = {{"arn:aws:iam::123456789012:role/ops", "ext-1"}};
  opts.cloud.sts_web_identity_token = "web-token";
  opts.cloud.sts_lifetime = 3600s;
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start().has_value());
  env.Set("AWS_ENDPOINT_URL", sb.CloudUrl());

  std::shared_ptr<StsClient> sts = NewStsClient("us-east-1");
  auto before = std::chrono::system_clock::now();
  Result<Credentials> c = sts->AssumeRole(
      {"arn:aws:iam::123456789012:role/ops", "s", "ext-1", std::nullopt},
      ExampleCredentials());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::vector<Credentials> issued = sb.Cloud().IssuedCredentials();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(c->access_key_id, issued[0].access_key_id);
  EXPECT_EQ(c->secret_access_key, issued[0].secret_access_key);
  EXPECT_EQ(c->session_token, issued[0].session_token);
  ASSERT_TRUE(c->expiration.has_value());
  EXPECT_GT(*c->expiration, before + 3590s);
  EXPECT_LT(*c->expiration, before + 3610s);

  // A wrong external id and a wrong secret are the service's errors.
  Result<Credentials> denied = sts->AssumeRole(
      {"arn:aws:iam::123456789012:role/ops", "s", "other", std::nullopt},
      ExampleCredentials());
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Message().starts_with("AccessDenied"))
      << denied.error().Message();
  Credentials wrong = ExampleCredentials();
  wrong.secret_access_key = "not-the-secret";
  Result<Credentials> refused = sts->AssumeRole(
      {"arn:aws:iam::123456789012:role/ops", "s", "ext-1", std::nullopt},
      wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("SignatureDoesNotMatch"))
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("not-the-secret"),
            std::string::npos);

  Result<Credentials> web = sts->AssumeRoleWithWebIdentity(
      {"arn:aws:iam::123456789012:role/ops", "w", "web-token", 900});
  ASSERT_TRUE(web.has_value()) << web.error().Message();
  EXPECT_FALSE(web->session_token.empty());
  Result<Credentials> bad_token = sts->AssumeRoleWithWebIdentity(
      {"arn:aws:iam::123456789012:role/ops", "w", "secret-jwt", 900});
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().Message().find("secret-jwt"), std::string::npos);
}

}  // namespace
}  // namespace ox::cloud
