// SSM GetParametersByPath over JSON 1.1, the registry's parameter store on
// top of it, and --parameter-store-prefix end to end against the sandbox.
#include "cloud/ssm.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/jsonproto.h"
#include "config/registry.h"
#include "sandbox/sandbox.h"
#include "support/cloud_fixtures.h"
#include "support/proxy_env.h"
#include "support/test_http_server.h"

namespace ox::cloud {
namespace {

using nlohmann::json;
using testing::AwsEnv;
using testing::ExampleCredentials;
using testing::FakeTransport;
using testing::OJson;
using testing::StaticCredentials;

// Makes a client whose requests all end in `t`, which must outlive it because only its address is
// passed. The fixed region us-east-1 is what the URL check in RequestBodiesMatchBotocore relies
// on.
std::unique_ptr<SsmClient> Client(FakeTransport& t) {
  SsmClientOptions o;
  o.credentials = std::make_shared<StaticCredentials>(ExampleCredentials());
  o.transport = &t;
  // No back-off between attempts.
  static FixedRandom no_jitter(0.0);
  // The options take an address, and the client is used after this function returns, so the
  // generator is static.
  o.random = &no_jitter;
  Result<std::unique_ptr<SsmClient>> c = NewSsmClient("us-east-1", o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Puts an output into the JSON form that the botocore answers are compared in. Absent members are
// left out instead of written as null, so a member that one side has and the other lacks shows up
// as a difference.
json J(const GetParametersByPathOutput& out) {
  json j = json::object();
  if (out.parameters) {
    j["Parameters"] = json::array();
    for (const Parameter& p : *out.parameters) {
      json q = json::object();
      // Takes `v` as auto because the members are optionals of different types, strings and an
      // integer.
      auto put = [&](const char* k, const auto& v) {
        if (v) q[k] = *v;
      };
      put("Name", p.name);
      put("Type", p.type);
      put("Value", p.value);
      put("Version", p.version);
      put("Selector", p.selector);
      put("SourceResult", p.source_result);
      if (p.last_modified_date) {
        // Time stamps are compared as whole microseconds, not as floating-point seconds:
        // 1709543210.123 s becomes 1709543210123000.
        q["LastModifiedDate"] = {
            {"epoch_us", std::chrono::duration_cast<std::chrono::microseconds>(
                             p.last_modified_date->time_since_epoch())
                             .count()}};
      }
      put("ARN", p.arn);
      put("DataType", p.data_type);
      j["Parameters"].push_back(q);
    }
  }
  if (out.next_token) j["NextToken"] = *out.next_token;
  return j;
}

// Every SSM sample of the wire notes gives the same record as botocore's
// parser makes of it (time stamps in exponent form included).
TEST(SsmTest, ParsesLikeBotocore) {
  OX_REQUIRE_BOTOCORE();
  const auto samples = testing::kSourceDir / "testdata" / "wire-samples";
  const char* files[] = {"ssm-GetParametersByPath-page1.json",
                         "ssm-GetParametersByPath-page2.json",
                         "ssm-GetParametersByPath-empty.json"};
  // The jobs are collected first and sent to botocore in one run. Its answers are matched to ours
  // by index, so both lists must grow together in the loop.
  OJson jobs = OJson::array();
  std::vector<json> ours;
  for (const char* f : files) {
    const std::string body = testing::ReadFile(samples / f);
    jobs.push_back({{"kind", "parse"},
                    {"service", "ssm"},
                    {"operation", "GetParametersByPath"},
                    {"status", 200},
                    {"body", body}});
    FakeTransport t;
    t.Respond(200, body);
    auto r = Client(t)->GetParametersByPath({"/myapp/prod"});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ours.push_back(J(*r));
  }
  json answers = testing::RunBotocore(jobs);
  // Must hold before the loop below, which indexes `answers` by the positions in `ours`.
  ASSERT_EQ(answers.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], answers[i])
        << files[i] << "\nours:     " << ours[i].dump()
        << "\nbotocore: " << answers[i].dump();
  }
}

TEST(SsmTest, ErrorAnswers) {
  const auto samples = testing::kSourceDir / "testdata" / "wire-samples";
  struct Case {
    const char* file;
    std::string want;
  };
  const Case cases[] = {
      {"ssm-error-InvalidNextToken.json",
       "InvalidNextToken: The specified token isn't valid."},
      {"ssm-error-AccessDeniedException.json",
       "AccessDeniedException: User: arn:aws:sts::123456789012:assumed-role/"
       "app/i-0123456789abcdef0 is not authorized to perform: "
       "ssm:GetParametersByPath on resource: arn:aws:ssm:us-east-1:"
       "123456789012:parameter/myapp/prod because no identity-based policy "
       "allows the ssm:GetParametersByPath action"},
      {"ssm-error-prefixed-type.json",
       "UnrecognizedClientException: The security token included in the "
       "request is invalid."},
  };
  // Each case queues one 400 answer and expects the message as "code: message". The request count
  // shows that these errors end the call at the first attempt.
  for (const Case& c : cases) {
    FakeTransport t;
    t.Respond(400, testing::ReadFile(samples / c.file));
    auto r = Client(t)->GetParametersByPath({"/myapp/prod"});
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(t.Requests().size(), 1u) << "not retried: " << c.file;
  }
  // Throttling is retried; the second answer is used.
  FakeTransport t;
  t.Respond(400,
            testing::ReadFile(samples / "ssm-error-ThrottlingException.json"));
  t.Respond(200,
            testing::ReadFile(samples / "ssm-GetParametersByPath-page2.json"));
  auto r = Client(t)->GetParametersByPath({"/myapp/prod"});
  // Success here depends on the retry: the first queued answer is an error, and only the second
  // holds the one parameter.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->parameters->size(), 1u);
  EXPECT_EQ(t.Requests().size(), 2u);
  // The code may come in a header only.
  FakeTransport h;
  h.Respond(400, "", {{"X-Amzn-ErrorType", "ValidationException:http://x/"}});
  EXPECT_EQ(Client(h)->GetParametersByPath({"/a"}).error().Message(),
            "ValidationException");
  // The service's words are logged with the error: a line break in them
  // stays an escape.
  FakeTransport nl;
  // In the raw literal \n and \r\n are JSON escapes, so parsing turns them into real line breaks.
  // The expected text is raw too and holds a backslash and a letter, which means the message must
  // have escaped them again and stays on one line.
  nl.Respond(400,
             R"({"__type": "Bad\nCode", "message": "no\r\n[FATAL] forged"})");
  EXPECT_EQ(Client(nl)->GetParametersByPath({"/a"}).error().Message(),
            R"(Bad\nCode: no\r\n[FATAL] forged)");
}

// What we send equals botocore's serializer output for the same parameters,
// with the protocol's two headers.
TEST(SsmTest, RequestBodiesMatchBotocore) {
  OX_REQUIRE_BOTOCORE();
  struct Case {
    GetParametersByPathInput in;
    const char* params;
  };
  const std::vector<Case> cases = {
      {{"/myapp/prod", true, true, 10, std::nullopt},
       R"({"Path": "/myapp/prod", "Recursive": true, "WithDecryption": true,
           "MaxResults": 10})"},
      {{"/myapp/prod", std::nullopt, true, std::nullopt,
        "AAEAAaRqvjkKzEXAMPLETOKENp1Lq9Q2o7bYxWkF3c8m0Zr5uT1sNvA=="},
       R"({"Path": "/myapp/prod", "WithDecryption": true,
           "NextToken": "AAEAAaRqvjkKzEXAMPLETOKENp1Lq9Q2o7bYxWkF3c8m0Zr5uT1sNvA=="})"},
      {{"/a/\xc3\xbc/\xf0\x9f\x98\x80/\"q\"\\/\t", false, false, 1,
        std::nullopt},
       R"({"Path": "/a/\u00fc/\ud83d\ude00/\"q\"\\/\t", "Recursive": false,
           "WithDecryption": false, "MaxResults": 1})"},
  };
  OJson jobs = OJson::array();
  std::vector<net::Request> sent;
  for (const Case& c : cases) {
    FakeTransport t;
    // Only the request matters here, so the result is thrown away. An empty 400 is enough to end
    // the call after one attempt, as the count below requires.
    t.Respond(400, "");
    (void)Client(t)->GetParametersByPath(c.in);
    ASSERT_EQ(t.Requests().size(), 1u);
    // Copied out because the transport lives for just one round of the loop.
    sent.push_back(t.Requests()[0]);
    jobs.push_back({{"kind", "serialize"},
                    {"service", "ssm"},
                    {"operation", "GetParametersByPath"},
                    {"params", OJson::parse(c.params)}});
  }
  json answers = testing::RunBotocore(jobs);
  ASSERT_EQ(answers.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].params);
    // Compared as text, not as parsed JSON, so member order, spacing and escapes must all agree
    // with botocore.
    EXPECT_EQ(sent[i].body.value_or(""), answers[i]["body"].get<std::string>());
    EXPECT_EQ(net::HeaderValue(sent[i].headers, "X-Amz-Target"),
              answers[i]["headers"]["X-Amz-Target"].get<std::string>());
    EXPECT_EQ(net::HeaderValue(sent[i].headers, "Content-Type"),
              answers[i]["headers"]["Content-Type"].get<std::string>());
    EXPECT_EQ(sent[i].url.String(), "https://ssm.us-east-1.amazonaws.com/");
  }
}

TEST(SsmTest, ParameterStorePagesWithDecryption) {
  FakeTransport t;
  t.Respond(200, R"({"Parameters":[],"NextToken":"t1"})");  // empty page
  // The null item is skipped, and /a/y has no Value, which must arrive as absent and not as an
  // empty string.
  t.Respond(200, R"({"Parameters":[{"Name":"/a/x","Value":"1"},null,)"
                 R"({"Name":"/a/y"}],"NextToken":"t2"})");
  t.Respond(200, R"({"Parameters":[{"Name":"/a/z","Value":"s3cr3t"}]})");
  SsmParameterStore store(Client(t));
  std::vector<std::string> names;
  // Starts absent, so the first request carries no NextToken; after that each round sends the
  // token of the page before.
  std::optional<std::string> token;
  for (int page = 0; page < 3; ++page) {
    auto r = store.GetParametersByPath("/a/", token);
    // Two layers are checked: the Result for a failed call, then the optional page inside it.
    ASSERT_TRUE(r.has_value() && r->has_value());
    for (const auto& p : (*r)->parameters) {
      names.push_back(p->name.value_or("") + "=" + p->value.value_or("<none>"));
    }
    token = (*r)->next_token;
  }
  // The third answer has no NextToken, which is how a caller learns that it has read the last
  // page.
  EXPECT_EQ(token, std::nullopt);
  EXPECT_EQ(names,
            (std::vector<std::string>{"/a/x=1", "/a/y=<none>", "/a/z=s3cr3t"}));
  std::vector<net::Request> sent = t.Requests();
  ASSERT_EQ(sent.size(), 3u);
  // The exact text also proves that Recursive and MaxResults are not sent.
  EXPECT_EQ(sent[0].body, R"({"Path": "/a/", "WithDecryption": true})");
  EXPECT_EQ(sent[2].body,
            R"({"Path": "/a/", "WithDecryption": true, "NextToken": "t2"})");
}

TEST(SsmTest, WrongTypesAreErrors) {
  // The bodies fail at different points: a list of the wrong type, a token of the wrong type, a
  // bad member inside a parameter ("3" is a string, so Version is not an integer), an answer that
  // is not an object, and text that is not JSON at all.
  for (const char* body :
       {R"({"Parameters": {}})", R"({"NextToken": 5})",
        R"({"Parameters": [{"Version": "3"}]})", "[]", "not json"}) {
    FakeTransport t;
    t.Respond(200, body);
    EXPECT_FALSE(Client(t)->GetParametersByPath({"/a"}).has_value()) << body;
  }
}

// --parameter-store-prefix through the installed factory: region and keys
// from the environment, AWS_ENDPOINT_URL_SSM at the sandbox, which checks
// the signatures and answers one parameter per page.
TEST(SsmTest, ParameterStorePrefixEndToEnd) {
  AwsEnv env;
  sandbox::Options opts;
  opts.cloud.region = "eu-west-1";
  opts.cloud.credentials = {ExampleCredentials()};
  // One parameter per page, after an empty first page, forces the registry to follow tokens. A
  // loop that stopped at the first page without parameters would leave x at "default".
  opts.cloud.ssm_page_size = 1;
  opts.cloud.ssm_empty_first_page = true;
  // /a/x and /b/x compete for the same option, /b/y competes with the command line, and /a/sub/y
  // lies one folder deeper than the path asked for.
  opts.cloud.parameters = {
      {.name = "/a/x", .value = "1"},
      {.name = "/a/secret", .value = "p@ss w0rd", .type = "SecureString"},
      {.name = "/a/sub/y", .value = "deep"},
      {.name = "/b/x", .value = "2"},
      {.name = "/b/y", .value = "from-b"},
  };
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start().has_value());
  env.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env.Set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  env.Set("AWS_REGION", "eu-west-1");
  env.Set("AWS_ENDPOINT_URL_SSM", sb.CloudUrl());

  config::Config cfg;
  cfg.name = "cloud-test";
  cfg.env_prefix = "OXCLOUDTEST";
  cfg.Init();
  // The flags write through pointers to these strings, so they must stay alive while Parse runs.
  std::string x, y, secret, sub_y;
  cfg.Flags().StringVar(&x, "x", "default", "x");
  cfg.Flags().StringVar(&y, "y", "default", "y");
  cfg.Flags().StringVar(&secret, "secret", "", "secret");
  cfg.Flags().StringVar(&sub_y, "sub/y", "default", "nested");
  std::string errors;
  cfg.SetErrorOutput([&](std::string_view s) { errors += s; });
  // Has to come before Parse, which is where the prefix option is acted on.
  InstallParameterStore(cfg);

  Error err = cfg.Parse({"--parameter-store-prefix=/a,/b", "--y=cmd"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(x, "1");               // the earlier prefix wins
  EXPECT_EQ(secret, "p@ss w0rd");  // decrypted
  EXPECT_EQ(y, "cmd");             // the command line beats the store
  EXPECT_EQ(sub_y, "default");     // not recursive
  EXPECT_EQ(cfg.Sources().at("x"), "awsps");
  EXPECT_EQ(cfg.Sources().at("secret"), "awsps");
  EXPECT_EQ(cfg.Sources().at("y"), "args");
  for (const sandbox::CloudCall& c : sb.Cloud().Calls()) {
    EXPECT_EQ(c.status, 200) << c.error_code;
    EXPECT_EQ(c.region, "eu-west-1");
    // The default of false makes a call without the member fail as well, not just one that sends
    // false.
    EXPECT_EQ(c.input.value("WithDecryption", false), true);
    EXPECT_FALSE(c.input.contains("Recursive"));
  }
}

TEST(SsmTest, FactoryErrorsAreClear) {
  {
    AwsEnv env;  // no region anywhere, instance metadata off
    // The keys are set so that the region is the only thing missing.
    env.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.Set("AWS_SECRET_ACCESS_KEY",
            "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    auto r = NewParameterStore();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(
        r.error().Message().starts_with("failed to create ssm client: "))
        << r.error().Message();
  }
  {
    AwsEnv env;  // a region, but no credentials anywhere
    env.Set("AWS_REGION", "us-east-1");
    // A secret without its key ID doesn't make usable credentials, so the factory must fail. The
    // check below makes sure that the secret doesn't end up in the message.
    env.Set("AWS_SECRET_ACCESS_KEY", "lonely-secret-value");
    auto r = NewParameterStore();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(
        r.error().Message().starts_with("failed to create ssm client: "))
        << r.error().Message();
    EXPECT_EQ(r.error().Message().find("lonely-secret-value"),
              std::string::npos);
  }
  {
    // The same failure seen through the registry: Parse returns the factory's error with its
    // prefix still at the start of the message.
    AwsEnv env;
    config::Config cfg;
    cfg.name = "cloud-test";
    cfg.env_prefix = "OXCLOUDTEST";
    cfg.Init();
    InstallParameterStore(cfg);
    Error err = cfg.Parse({"--parameter-store-prefix=/a"});
    EXPECT_TRUE(err.Message().starts_with("failed to create ssm client: "))
        << err.Message();
  }
}

// A plain HTTP proxy's work for one absolute-form request: it is sent on
// to the server on 127.0.0.1:`port` as it came, Host header included (so
// the sandbox still checks the signature the client made), and the whole
// answer is handed back.
net::testing::Reply ForwardTo(int port, const net::testing::SeenRequest& r) {
  const size_t path = r.target.find('/', r.target.find("//") + 2);
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\n", r.method,
      path == std::string::npos ? std::string("/") : r.target.substr(path));
  for (const auto& [name, value] : r.headers) {
    // These headers concern only the hop between client and proxy. The names are compared in lower
    // case, and a Connection header of our own is added below.
    if (name == "connection" || name.starts_with("proxy-")) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // Asking the server to close is what ends the receive loop below, which reads until recv returns
  // 0 or an error and never looks at Content-Length.
  out += "Connection: close\r\n\r\n" + r.body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // If connecting fails or the request isn't sent whole, `answer` stays empty. MSG_NOSIGNAL turns
  // a write to a closed connection into an error return, where SIGPIPE would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(out.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return {answer, /*close=*/true};
}

// The parameter store is read while the options are, before the network
// set-up applies --proxy-uri. Its requests, and the STS call its
// credentials need (a role profile here), go as a stock HTTP client sends
// them: through the proxy the environment names, not through --proxy-uri
// (a dead SOCKS5 proxy here).
TEST(SsmTest, ParameterStoreUsesTheEnvironmentsProxies) {
  AwsEnv env;
  testsupport::ClearProxyVariables(env);
  sandbox::Options opts;
  opts.cloud.credentials = {ExampleCredentials()};
  opts.cloud.parameters = {{.name = "/a/x", .value = "1"}};
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start().has_value());
  const std::string cloud = sb.CloudUrl();
  const int cloud_port = std::stoi(cloud.substr(cloud.rfind(':') + 1));
  net::testing::TestServer proxy([&](const net::testing::SeenRequest& r) {
    return ForwardTo(cloud_port, r);
  });
  testsupport::TempDir dir;
  // The profile `reader` has no keys of its own. Those of `base` sign an AssumeRole call, and the
  // role's credentials then sign the SSM request, so both services are contacted.
  testsupport::WriteFile(dir / "config",
                         "[profile reader]\n"
                         "role_arn = arn:aws:iam::123456789012:role/reader\n"
                         "source_profile = base\n");
  testsupport::WriteFile(dir / "credentials",
                         "[base]\naws_access_key_id = AKIDEXAMPLE\n"
                         "aws_secret_access_key = "
                         "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n");
  env.Set("AWS_CONFIG_FILE", dir / "config");
  env.Set("AWS_SHARED_CREDENTIALS_FILE", dir / "credentials");
  env.Set("AWS_PROFILE", "reader");
  env.Set("AWS_REGION", "us-east-1");
  // Names, not loopback addresses: a stock client never proxies those.
  env.Set("AWS_ENDPOINT_URL_SSM", "http://ssm.example.invalid");
  env.Set("AWS_ENDPOINT_URL_STS", "http://sts.example.invalid");
  // Both endpoints are plain http, so this is the variable that applies to them. Names under
  // .invalid are reserved and never resolve, so a request that went around the proxy would fail.
  env.Set("HTTP_PROXY", "http://" + proxy.HostPort());

  config::Config cfg;
  cfg.name = "cloud-test";
  cfg.env_prefix = "OXCLOUDTEST";
  cfg.Init();
  std::string proxy_uri, x;
  // Declared so that Parse accepts the option; nothing in this test applies the value to a
  // transport.
  cfg.Flags().StringVar(&proxy_uri, "proxy-uri", "", "proxy");
  cfg.Flags().StringVar(&x, "x", "default", "x");
  InstallParameterStore(cfg);
  // The SOCKS5 address points at a port with nothing behind it, so a store request sent through
  // --proxy-uri would fail and Parse with it.
  const int dead_port = testsupport::FreePort();
  Error err =
      cfg.Parse({fmt::format("--proxy-uri=socks5://127.0.0.1:{}", dead_port),
                 "--parameter-store-prefix=/a"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(x, "1");

  const auto seen = proxy.Requests();
  // One STS and one SSM request, in that order, because the factory retrieves credentials before
  // it makes the client. There is no second STS call, so the credentials fetched up front also
  // sign the SSM request.
  ASSERT_EQ(seen.size(), 2u);
  // A proxy is sent the full URL as its target, where a direct request would have carried just
  // "/".
  EXPECT_EQ(seen[0].target, "http://sts.example.invalid/");
  EXPECT_EQ(seen[1].target, "http://ssm.example.invalid/");
  const auto calls = sb.Cloud().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "AssumeRole");
  EXPECT_EQ(calls[1].operation, "GetParametersByPath");
  // A status of 200 also shows that the signatures still matched after the proxy had passed the
  // requests on.
  for (const auto& c : calls) EXPECT_EQ(c.status, 200) << c.error_code;
}

TEST(JsonProtoTest, RequestJsonIsWrittenAsTheSdksWriteIt) {
  // The keys are deliberately not in alphabetical order: Z, A, M must be written as inserted. The
  // output also has a space after each comma and colon, and escapes the control character 0x01,
  // DEL (0x7f) and the non-ASCII U+20AC, whose UTF-8 bytes are e2 82 ac.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Z"] = "\x01\x7f\xe2\x82\xac";
  body["A"] = nlohmann::ordered_json::array({1, true, nullptr});
  body["M"] = {{"k", -5}};
  EXPECT_EQ(
      DumpRequestJson(body),
      R"({"Z": "\u0001\u007f\u20ac", "A": [1, true, null], "M": {"k": -5}})");
  // Near 1.7e9 neighbouring doubles lie about 0.24 microseconds apart, so the literal is only
  // close to the decimal value; the result must still be exactly this many microseconds.
  EXPECT_EQ(EpochSeconds(1.709543210123E9).time_since_epoch(),
            std::chrono::microseconds(1709543210123000));
}

}  // namespace
}  // namespace ox::cloud
