// The API client over a real transport of its own against the sandbox:
// what actually goes over the wire, how connections are kept and what the
// client makes of a server that misbehaves.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "api/services.h"
#include "log/logger.h"
#include "net/transport.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"

namespace ox::api {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono_literals;

constexpr std::string_view kToken = "sbx-tok-6be1d07c";
constexpr uint64_t kCluster = 42;
const StringMap kClusterCredentials = {
    {"arn", "arn:aws:rds:eu-west-1:123456789012:cluster:dc1"},
    {"user", "admin"},
    {"pass", "hunter2"}};

using testsupport::LogCapture;

class ApiSandboxTest : public ::testing::Test {
 protected:
  ApiSandboxTest() {
    options_.monitoring.token = std::string(kToken);
    options_.monitoring.cluster_host = kCluster;
    options_.monitoring.cluster_credentials = kClusterCredentials;
  }

  void SetUp() override {
    sandbox_ = std::make_unique<sandbox::Sandbox>(options_);
    auto port = sandbox_->Start();
    ASSERT_TRUE(port) << port.error().Message();
    transport_ = std::make_shared<net::Transport>(net::Transport::Options{});
    client_ = NewClient(kToken, sandbox_->BaseUrl(), transport_);
    opened_before_ = transport_->ConnectionsOpened();
  }

  void TearDown() override {
    // Whatever a test sent, failures included, the token went in the
    // Authorization header and nowhere else.
    for (const auto& r : sandbox_->Requests()) {
      SCOPED_TRACE(r.method + " " + r.target);
      EXPECT_EQ(r.Header("Authorization"), fmt::format("Bearer {}", kToken));
      for (const auto& [name, value] : r.headers) {
        if (name != "Authorization") ExpectNoToken(value);
      }
      ExpectNoToken(r.target);
      ExpectNoToken(r.body);
    }
    sandbox_->Stop();
    transport_->CloseIdleConnections();
  }

  static void ExpectNoToken(std::string_view text) {
    EXPECT_THAT(std::string(text), Not(HasSubstr(kToken)));
  }

  uint64_t ConnectionsOpened() const {
    return transport_->ConnectionsOpened() - opened_before_;
  }

  sandbox::RecordedRequest LastRequest() const {
    auto all = sandbox_->Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? sandbox::RecordedRequest{} : all.back();
  }

  sandbox::Options options_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<net::Transport> transport_;
  uint64_t opened_before_ = 0;
};

TEST_F(ApiSandboxTest, HundredSequentialRequestsShareOneConnection) {
  for (int i = 0; i < 50; ++i) {
    Reply put = client_->hosts.ReportVariables(
        kCluster, {{"docdb.Engine", "docdb"}, {"round", std::to_string(i)}});
    ASSERT_FALSE(put.err) << i << ": " << put.err.Message();
    auto get = client_->hosts.GetCredentials(kCluster, "docdb");
    ASSERT_FALSE(get.err) << i << ": " << get.err.Message();
    ASSERT_TRUE(get.value);
    EXPECT_EQ(*get.value, kClusterCredentials);
  }
  EXPECT_EQ(sandbox_->Requests().size(), 100u);
  EXPECT_EQ(sandbox_->ConnectionCount(), 1u);
  EXPECT_EQ(ConnectionsOpened(), 1u);
  EXPECT_EQ(client_->GetStats().requests, 100u);
  EXPECT_EQ(sandbox_->Monitoring().Variables(kCluster).at("round"), "49");
}

class ApiSandboxIdleCloseTest : public ApiSandboxTest {
 protected:
  ApiSandboxIdleCloseTest() { options_.keep_alive_timeout_sec = 1; }
};

TEST_F(ApiSandboxIdleCloseTest, ServerClosingIdleConnectionFailsNoRequest) {
  auto first = client_->hosts.GetCredentials(kCluster, "docdb");
  ASSERT_FALSE(first.err) << first.err.Message();

  // Past the server's keep-alive limit the pooled connection is closed at
  // the other end. A PUT with a body may not be replayed once written, so
  // only noticing the closed connection before use saves it.
  std::this_thread::sleep_for(2s);
  Reply put = client_->hosts.ReportVariables(kCluster, {{"k", "v"}});
  EXPECT_FALSE(put.err) << put.err.Message();
  auto again = client_->hosts.GetCredentials(kCluster, "docdb");
  EXPECT_FALSE(again.err) << again.err.Message();

  EXPECT_EQ(sandbox_->Requests().size(), 3u);
  EXPECT_EQ(sandbox_->ConnectionCount(), 2u);
  EXPECT_EQ(ConnectionsOpened(), 2u);
  EXPECT_EQ(sandbox_->Monitoring().Variables(kCluster),
            (StringMap{{"k", "v"}}));
}

TEST_F(ApiSandboxTest, GzipBodiesDecompressToTheExactJson) {
  const StringMap vars = {{"docdb.Engine", "docdb"}, {"docdb.Note", "<a & b>"}};
  HostAgentsRequest reg;
  reg.parent = 41;
  reg.data.emplace();
  for (const char* name : {"dc1-a", "dc1-b"}) {
    HostAgents entry;
    entry.host.uuid = std::string("uuid-") + name;
    entry.host.cluster = kCluster;
    entry.host.parent = 41;
    entry.host.name = name;
    entry.host.type = "docdb";
    entry.host.options = {{"query-capture", "sniff"}};
    entry.agents = {
        {.agent = "ox-docdb-query", .config = {{"binding", "h:1"}}},
        {.agent = "ox-docdb-metrics", .config = {{"binding", "h:1"}}}};
    reg.data->push_back(std::move(entry));
  }
  Event ev{.start = 1700000000,
           .uuid = "0123456789abcdef0123456789abcdef",
           .host = kCluster,
           .type = "Agent Startup",
           .level = "info",
           .digest = std::numeric_limits<uint64_t>::max(),
           .message = "started"};

  struct Case {
    const char* name;
    std::function<Reply()> send;
    // Evaluated after sending: Create fills in the group first.
    std::function<ox::Result<std::string>()> json;
    std::string stats_key;
  };
  const Case cases[] = {
      {"variables",
       [&] { return client_->hosts.ReportVariables(kCluster, vars); },
       [&] { return ToJson(vars); }, "hosts"},
      {"registration",
       [&] {
         return Reply{std::nullopt, client_->hosts.RegisterMultiple(reg).err};
       },
       [&] { return ToJson(reg); }, "hosts?multi=true"},
      {"event", [&] { return client_->events.Create(ev); },
       [&] { return ToJson(ev); }, "events"},
      // A GET carries its empty object too.
      {"credentials GET",
       [&] {
         auto r = client_->hosts.GetCredentials(kCluster, "docdb");
         return Reply{std::move(r.response), std::move(r.err)};
       },
       [] { return ox::Result<std::string>("{}"); }, "hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stats before = client_->GetStats();
    Reply r = c.send();
    ASSERT_FALSE(r.err) << r.err.Message();
    auto json = c.json();
    ASSERT_TRUE(json) << json.error().Message();

    const sandbox::RecordedRequest rec = LastRequest();
    EXPECT_EQ(rec.body_error, "");
    EXPECT_EQ(rec.body, *json);
    EXPECT_EQ(rec.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(rec.Header("Content-Type"), "application/json");
    EXPECT_EQ(rec.Header("Content-Length"), std::to_string(rec.wire_bytes));
    EXPECT_EQ(rec.Header("Transfer-Encoding"), "");

    // The counters see the compressed bytes as they went out.
    const Stats after = client_->GetStats();
    EXPECT_EQ(after.bytes - before.bytes, rec.wire_bytes);
    EXPECT_EQ(after.bytes_by_key.at(c.stats_key) -
                  (before.bytes_by_key.contains(c.stats_key)
                       ? before.bytes_by_key.at(c.stats_key)
                       : 0),
              rec.wire_bytes);
  }
  // Escapes survive the trip unchanged.
  EXPECT_EQ(
      sandbox_->Requests().front().body,
      R"({"docdb.Engine":"docdb","docdb.Note":"\u003ca \u0026 b\u003e"})");
  EXPECT_EQ(sandbox_->Monitoring().Variables(kCluster), vars);
  EXPECT_EQ(ev.group, "system");
  EXPECT_EQ(sandbox_->Monitoring().Events().size(), 1u);
}

TEST_F(ApiSandboxTest, DryRunSendsAndCountsNothing) {
  client_->SetReadOnly(true);
  const Stats all_before = GetStats({client_.get()});
  Event ev{.type = "Agent Startup", .message = "started"};
  HostAgentsRequest reg;
  reg.data.emplace(1);
  reg.data->front().host.uuid = "uuid-dry";

  const std::vector<std::pair<const char*, Reply>> replies = {
      {"variables", client_->hosts.ReportVariables(kCluster, {{"k", "v"}})},
      {"credentials",
       client_->hosts.SetCredentials(kCluster, "docdb", {{"user", "x"}})},
      {"delete", client_->hosts.Delete(kCluster)},
      {"event", client_->events.Create(ev)},
      {"registration",
       {std::nullopt, client_->hosts.RegisterMultiple(reg).err}},
      {"raw POST",
       client_->MakeRequest("POST", "/events", nullptr, JsonBody(ev), nullptr)},
  };
  for (const auto& [name, r] : replies) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  ASSERT_TRUE(replies[0].second.response);
  EXPECT_EQ(replies[0].second.response->status_code, 200);
  EXPECT_EQ(replies[0].second.response->status, "200 OK");

  EXPECT_THAT(sandbox_->Requests(), IsEmpty());
  EXPECT_EQ(ConnectionsOpened(), 0u);
  const Stats mine = client_->GetStats();
  EXPECT_EQ(mine.requests, 0u);
  EXPECT_EQ(mine.bytes, 0u);
  EXPECT_THAT(mine.bytes_by_key, IsEmpty());
  EXPECT_EQ(GetStats({client_.get()}).requests, all_before.requests);
  EXPECT_EQ(GetStats({client_.get()}).bytes, all_before.bytes);
  EXPECT_TRUE(sandbox_->Monitoring().Host(kCluster));
  EXPECT_THAT(sandbox_->Monitoring().Events(), IsEmpty());

  // Reading still goes out, and counts.
  auto creds = client_->hosts.GetCredentials(kCluster, "docdb");
  ASSERT_FALSE(creds.err) << creds.err.Message();
  EXPECT_EQ(*creds.value, kClusterCredentials);
  EXPECT_EQ(sandbox_->Requests().size(), 1u);
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

TEST_F(ApiSandboxTest, RedirectIsNotFollowed) {
  const std::string elsewhere =
      sandbox_->MonitoringUrl() + "/hosts/7/variables";
  ASSERT_TRUE(sandbox_->AddFault({.method = "PUT",
                                  .path = "/v2/hosts/42/variables",
                                  .action = sandbox::Fault::Action::kRedirect,
                                  .location = elsewhere}));
  Reply r = client_->hosts.ReportVariables(kCluster, {{"k", "v"}});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(),
              HasSubstr("api-client does not follow HTTP redirects"));
  EXPECT_THAT(r.err.Message(),
              StartsWith(fmt::format("Put \"{}\"", elsewhere)));
  ExpectNoToken(r.err.Message());
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 301);

  const auto seen = sandbox_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v2/hosts/42/variables");
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

TEST_F(ApiSandboxTest, NotFoundWithJsonBodyStillDecodes) {
  ASSERT_TRUE(
      sandbox_->AddFault({.method = "PUT",
                          .path = "/v2/hosts/42/credentials",
                          .status = 404,
                          .body = R"({"user":"nobody","why":"gone"})"}));
  struct Case {
    const char* name;
    std::function<Reply(StringMap*)> send;
    StringMap want;
  };
  const Case cases[] = {
      {"scripted 404 to a PUT",
       [&](StringMap* got) {
         const StringMap creds{{"user", "admin"}};
         return client_->MakeRequest("PUT", "/hosts/42/credentials?type=docdb",
                                     nullptr, JsonBody(creds), Into(got));
       },
       {{"user", "nobody"}, {"why", "gone"}}},
      {"unknown host",
       [&](StringMap* got) {
         auto r = client_->hosts.GetCredentials(999, "docdb");
         if (r.value) *got = *r.value;
         return Reply{std::move(r.response), std::move(r.err)};
       },
       {{"error", "host 999 not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringMap got;
    Reply r = c.send(&got);
    const sandbox::RecordedRequest rec = LastRequest();
    ASSERT_TRUE(r.err);
    EXPECT_GT(rec.wire_bytes, 0u);
    EXPECT_EQ(r.err.Message(),
              fmt::format("HTTP Status Code: 404 Not Found [sending {} bytes]",
                          rec.wire_bytes));
    EXPECT_EQ(r.err.Status(), 404);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, 404);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ApiSandboxTest, ChunkedEmptyOkIsSuccess) {
  ASSERT_TRUE(
      sandbox_->AddFault({.method = "GET",
                          .path = "/v2/hosts/42/credentials",
                          .action = sandbox::Fault::Action::kChunkedEmpty,
                          .times = 1}));
  auto r = client_->hosts.GetCredentials(kCluster, "docdb");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->content_length, -1);
  EXPECT_EQ(net::HeaderValue(r.response->headers, "Transfer-Encoding"),
            "chunked");
  ASSERT_TRUE(r.value);
  EXPECT_THAT(*r.value, IsEmpty());

  // The empty chunked answer was read to its end: the connection goes on.
  auto next = client_->hosts.GetCredentials(kCluster, "docdb");
  ASSERT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(*next.value, kClusterCredentials);
  EXPECT_EQ(sandbox_->ConnectionCount(), 1u);
}

TEST_F(ApiSandboxTest, ServerThatNeverAnswersTimesOut) {
  ASSERT_TRUE(sandbox_->AddFault({.method = "PUT",
                                  .path = "/v2/hosts/42/variables",
                                  .action = sandbox::Fault::Action::kHang}));
  client_->SetRequestTimeout(300ms);
  Reply r;
  std::string log_text;
  const auto start = std::chrono::steady_clock::now();
  {
    LogCapture capture;
    r = client_->hosts.ReportVariables(kCluster, {{"k", "v"}});
    log_text = capture.Text();
  }
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("timeout"));
  EXPECT_THAT(r.err.Message(),
              StartsWith(fmt::format("Put \"{}/hosts/42/variables\": ",
                                     sandbox_->MonitoringUrl())));
  EXPECT_EQ(r.err.Kind(), ErrorKind::kTimeout);
  ExpectNoToken(r.err.Message());
  EXPECT_FALSE(r.response);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // the client's limit, not a later one

  const std::string uri = R"("/v2/hosts/42/variables")";
  const size_t cancelling = log_text.find(fmt::format(
      "[WARN] pid[{}] Cancelling request with uri {}\n", getpid(), uri));
  const size_t cancelled = log_text.find(
      fmt::format("Request with uri {} successfully cancelled after ", uri));
  EXPECT_NE(cancelling, std::string::npos) << log_text;
  EXPECT_NE(cancelled, std::string::npos) << log_text;
  EXPECT_LT(cancelling, cancelled);
  EXPECT_THAT(log_text, ContainsRegex("successfully cancelled after [0-9.]+"));
  ExpectNoToken(log_text);

  // A failed request is still counted, and the client goes on once the
  // server answers again.
  EXPECT_EQ(client_->GetStats().requests, 1u);
  sandbox_->ClearFaults();
  Reply after = client_->hosts.ReportVariables(kCluster, {{"k", "v2"}});
  EXPECT_FALSE(after.err) << after.err.Message();
  EXPECT_EQ(sandbox_->Monitoring().Variables(kCluster).at("k"), "v2");
}

}  // namespace
}  // namespace ox::api
