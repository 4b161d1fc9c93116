#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <future>
#include <thread>

#include "sandbox/gzip.h"
#include "support/process.h"

namespace ox::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr char kToken[] = "t0ken";

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
  httplib::Error error = httplib::Error::Success;

  Json JsonBody() const { return Json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One request the way the agent sends it: JSON body gzipped, bearer token.
Answer Send(httplib::Client& cli, const std::string& method,
            const std::string& target, const std::string& json = "",
            const std::string& token = kToken) {
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.set_header("Content-Type", "application/json");
  if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
  if (!json.empty()) {
    req.body = Gzip(json).value();
    req.set_header("Content-Encoding", "gzip");
  }
  Answer a;
  if (auto res = cli.send(req)) {
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
  } else {
    a.error = res.error();
  }
  return a;
}

// Writes `request` on a fresh connection and returns everything read until
// the server closes it or `timeout` passes.
std::string RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(Defaults()); }

  static Options Defaults() {
    Options o;
    o.monitoring.token = kToken;
    o.monitoring.cluster_host = 42;
    o.monitoring.cluster_credentials = {{"arn", "arn:x"}, {"user", "u"}};
    o.monitoring.agent_config = {{"poll-interval", "30s"}};
    return o;
  }

  void StartWith(Options o) {
    cli_.reset();
    sb_ = std::make_unique<Sandbox>(std::move(o));
    auto port = sb_->Start();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli_->set_keep_alive(true);
    cli_->set_tcp_nodelay(true);
    cli_->set_read_timeout(5, 0);
  }

  std::string Register(const Json& entries, uint64_t parent = 43) {
    return Json{{"parent", parent}, {"data", entries}}.dump();
  }

  static Json Entry(const std::string& uuid, uint64_t cluster,
                    Json creds = nullptr) {
    Json host = {{"id", 0},
                 {"uuid", uuid},
                 {"cluster", cluster},
                 {"name", uuid},
                 {"type", "docdb"}};
    if (!creds.is_null()) host["credentials"] = creds;
    return {{"host", host},
            {"agents", Json::array({{{"agent", "ox-docdb-query"}}})}};
  }

  std::vector<uint64_t> ListedIds(const std::string& filter) {
    Answer a = Send(
        *cli_, "GET",
        "/v2/hosts?host=" + QueryEscape(filter) + "&nest=&noCache=true", "{}");
    EXPECT_EQ(a.status, 200) << a.body;
    const Json body = a.JsonBody();
    std::vector<uint64_t> ids;
    for (const auto& h : body["data"]) ids.push_back(h["id"]);
    return ids;
  }

  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<httplib::Client> cli_;
  int port_ = 0;
};

TEST_F(SandboxTest, RegistrationAssignsIdsAndTheClusterListingHoldsMembers) {
  sb_->Monitoring().RejectRegistration("refused", 409, "");
  Answer a =
      Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array(
               {Entry("a", 42, {{"host", "h1"}, {"port", "1"}}),
                Entry("refused", 42), Entry("b", 42), Entry("other", 7)})));
  ASSERT_EQ(a.status, 200) << a.body;
  const Json resp = a.JsonBody();
  ASSERT_EQ(resp["results"].size(), 4u);
  ASSERT_EQ(resp["data"].size(), 4u);
  EXPECT_EQ(resp["results"][1], Json({{"statusCode", 409}}));
  std::vector<uint64_t> ids;
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(resp["results"][i], Json({{"statusCode", 200}}));
    const Json& host = resp["data"][i]["host"];
    EXPECT_EQ(host["parent"], 43) << "the request's parent is the default";
    EXPECT_FALSE(host.contains("credentials"));
    EXPECT_EQ(resp["data"][i]["agents"][0]["targetHost"], host["id"]);
    ids.push_back(host["id"]);
  }
  const uint64_t id_a = ids[0], id_b = ids[1], id_other = ids[2];
  EXPECT_THAT(ids, UnorderedElementsAre(44, 45, 46)) << "after 42 and 43";
  EXPECT_EQ(sb_->Monitoring().Credentials(id_a, "docdb"),
            (StringMap{{"host", "h1"}, {"port", "1"}}));

  // The same uuid again keeps its id; the refused one was never stored.
  a = Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array({Entry("b", 42)})));
  EXPECT_EQ(a.JsonBody()["data"][0]["host"]["id"], id_b);
  EXPECT_EQ(sb_->Monitoring().Hosts().size(), 5u);

  // Exactly what the agent sends for its cluster and for one host.
  EXPECT_THAT(ListedIds("(^42 and not 42)"), ElementsAre(id_a, id_b));
  EXPECT_THAT(ListedIds("42"), ElementsAre(42));

  struct Case {
    std::string filter;
    std::vector<uint64_t> want;
  } cases[] = {
      {"", {42, 43, id_a, id_b, id_other}},
      {"^42", {42, id_a, id_b}},
      {"not ^42", {43, id_other}},
      {"42 OR (43)", {42, 43}},
      {"^7 and not 7 or 43", {43, id_other}},
  };
  for (const auto& c : cases) {
    auto got = sb_->Monitoring().SelectHosts(c.filter);
    ASSERT_TRUE(got) << c.filter;
    EXPECT_EQ(*got, c.want) << c.filter;
  }
  for (const char* bad : {"(^42", "^", "42 and", "x", "42 43", "^-1"}) {
    EXPECT_FALSE(sb_->Monitoring().SelectHosts(bad)) << bad;
  }
  a = Send(*cli_, "GET", "/v2/hosts?host=(%5E42", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.JsonBody()["error"].get<std::string>(), HasSubstr("filter"));

  // Deleted hosts leave the listing.
  EXPECT_EQ(Send(*cli_, "DELETE", "/v2/hosts/" + std::to_string(id_a)).status,
            200);
  EXPECT_EQ(Send(*cli_, "DELETE", "/v2/hosts/" + std::to_string(id_a)).status,
            404);
  EXPECT_THAT(ListedIds("(^42 and not 42)"), ElementsAre(id_b));
  EXPECT_THAT(sb_->Monitoring().DeletedHosts(), ElementsAre(id_a));
}

TEST_F(SandboxTest, GzipBodiesAreDecodedAndRecordedAsSent) {
  const std::string vars = R"({"docdb.Engine":"docdb","x":"\u003c"})";
  const std::string wire = Gzip(vars).value();
  Answer a = Send(*cli_, "PUT", "/v2/hosts/42/variables", vars);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Content-Length"), "0");
  // A GET with a body, as the agent sends its listings, on the same
  // connection: the body must be read, not parsed as the next request.
  a = Send(*cli_, "GET", "/v2/hosts/42/credentials?type=docdb", "{}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.JsonBody(), Json({{"arn", "arn:x"}, {"user", "u"}}));
  a = Send(*cli_, "GET", "/v2/hosts/42/agents/ox-docdb/config", "{}");
  EXPECT_EQ(a.JsonBody(), Json({{"poll-interval", "30s"}}));

  auto reqs = sb_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, vars);
  EXPECT_EQ(reqs[0].wire_bytes, wire.size());
  EXPECT_EQ(reqs[0].Header("content-encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].query,
            (std::multimap<std::string, std::string>{{"type", "docdb"}}));
  EXPECT_EQ(sb_->ConnectionCount(), 1u);
  EXPECT_EQ(sb_->Monitoring().Variables(42),
            (StringMap{{"docdb.Engine", "docdb"}, {"x", "<"}}));

  // A zlib stream is not gzip, whatever the header says.
  httplib::Request bad;
  bad.method = "PUT";
  bad.path = "/v2/hosts/42/variables";
  bad.set_header("Authorization", std::string("Bearer ") + kToken);
  bad.set_header("Content-Encoding", "gzip");
  bad.body = std::string("\x78\x9c\xab\xae\x05\x00\x01\x75\x00\xf9", 10);
  auto res = cli_->send(bad);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(sb_->Requests().back().body_error, HasSubstr("gunzip"));

  // A POST without Content-Length has no body; it must be answered, not
  // wait for the connection to end.
  const std::string raw = RawExchange(
      port_,
      "POST /v2/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\n"
      "Connection: close\r\n\r\n",
      3s);
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(raw, HasSubstr("not a JSON object"));
}

TEST_F(SandboxTest, TokenIsCheckedOnTheApiOnly) {
  for (const std::string token : {"", "wrong"}) {
    Answer a = Send(*cli_, "GET", "/v2/hosts?host=42", "{}", token);
    EXPECT_EQ(a.status, 401) << token;
    EXPECT_TRUE(a.JsonBody()["error"].is_string()) << a.body;
  }
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}").status, 200);
  EXPECT_EQ(Send(*cli_, "GET", "/_sandbox/state", "", "").status, 200);

  Options open = Defaults();
  open.monitoring.token = "";
  StartWith(open);
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}", "").status, 200);
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}", "any").status, 200);
}

TEST_F(SandboxTest, ServiceOperationsKeepWhatTheyReceive) {
  struct Op {
    std::string method, target, body;
    int want;
  } ops[] = {
      {"POST", "/v2/events", R"({"host":42,"type":"Agent Startup"})", 200},
      {"POST", "/v2/events", "[]", 400},
      {"POST", "/v2/hosts/42/agents/ox-docdb/checkin", R"({"pid":7})", 200},
      {"PUT", "/v2/hosts/42/agents/ox-docdb/config/current?version=1",
       R"({"Elems":{"a":{"value":null}}})", 200},
      {"POST", "/v2/hosts/42/agents/ox-docdb/profiles/cpu", R"("aGk=")", 200},
      {"POST", "/v2/hosts/42/agents/ox-docdb/profiles/cpu", R"("aGk")", 400},
      {"PUT", "/v2/hosts/42/credentials?type=docdb", R"({"pass":"p"})", 200},
      {"PUT", "/v2/hosts/42/credentials?type=", R"({"pass":"p"})", 400},
      {"PUT", "/v2/hosts/42/credentials?type=docdb", R"({"pass":1})", 400},
      {"PUT", "/v2/hosts/42/tags",
       R"({"additions":[{"key":"env","value":"prod"},{"key":"t","value":"1"}],"removals":null})",
       200},
      {"PUT", "/v2/hosts/42/tags", R"({"additions":[],"removals":["t"]})", 200},
      {"PUT", "/v2/hosts/42/tags", R"({"additions":[{"key":1}]})", 400},
      {"PUT", "/v2/hosts/999/variables", R"({})", 404},
      {"PATCH", "/v2/hosts/42/variables", R"({})", 405},
      {"GET", "/v2/nothing", "", 404},
  };
  for (const auto& op : ops) {
    Answer a = Send(*cli_, op.method, op.target, op.body);
    EXPECT_EQ(a.status, op.want)
        << op.method << " " << op.target << " " << op.body << " -> " << a.body;
    if (op.want >= 400) {
      EXPECT_TRUE(a.JsonBody()["error"].is_string()) << a.body;
    }
  }
  MonitoringService& m = sb_->Monitoring();
  ASSERT_EQ(m.Events().size(), 1u);
  EXPECT_EQ(m.Events()[0]["type"], "Agent Startup");
  ASSERT_EQ(m.CheckIns().size(), 1u);
  EXPECT_EQ(m.CheckIns()[0].agent, "ox-docdb");
  EXPECT_EQ(m.CheckIns()[0].status["pid"], 7);
  ASSERT_EQ(m.ConfigReports().size(), 1u);
  EXPECT_TRUE(m.ConfigReports()[0].report["Elems"]["a"]["value"].is_null());
  ASSERT_EQ(m.Profiles().size(), 1u);
  EXPECT_EQ(m.Profiles()[0].data, "hi");
  // Credentials are merged: "arn" and "user" stay.
  EXPECT_EQ(m.Credentials(42, "docdb"),
            (StringMap{{"arn", "arn:x"}, {"pass", "p"}, {"user", "u"}}));
  EXPECT_EQ(m.Tags(42), (StringMap{{"env", "prod"}}));
  EXPECT_EQ(m.Host(42).value()["tags"],
            Json::parse(R"([{"key":"env","value":"prod"}])"));

  // The state dump carries the same, and reset goes back to the seeds.
  const Json state = sb_->State()["monitoring"];
  EXPECT_EQ(state["events"].size(), 1u);
  EXPECT_EQ(state["profiles"][0]["size"], 2);
  EXPECT_EQ(Send(*cli_, "POST", "/_sandbox/reset", "", "").status, 200);
  EXPECT_TRUE(m.Events().empty());
  EXPECT_TRUE(sb_->Requests().empty());
  EXPECT_EQ(m.Credentials(42, "docdb"),
            (StringMap{{"arn", "arn:x"}, {"user", "u"}}));
  EXPECT_EQ(m.Hosts().size(), 2u);
}

TEST_F(SandboxTest, FaultsApplyToTheirPathOnly) {
  // Answers with a canned status and body, once.
  ASSERT_TRUE(sb_->AddFault({.method = "PUT",
                             .path = "/v2/hosts/42/",
                             .status = 404,
                             .body = R"({"error":"gone"})",
                             .times = 1}));
  Answer a = Send(*cli_, "PUT", "/v2/hosts/42/variables", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.JsonBody(), Json({{"error", "gone"}}));
  EXPECT_EQ(Send(*cli_, "PUT", "/v2/hosts/42/variables", "{}").status, 200);

  // A redirect, always, for one path; registration is a prefix of it but
  // the listing (another method) is untouched.
  ASSERT_TRUE(sb_->AddFault({.method = "PUT",
                             .path = "/v2/hosts?multi=true",
                             .action = Fault::Action::kRedirect,
                             .location = "http://127.0.0.1:1/elsewhere"}));
  for (int i = 0; i < 2; ++i) {
    a = Send(*cli_, "PUT", "/v2/hosts?multi=true", Register(Json::array()));
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Header("Location"), "http://127.0.0.1:1/elsewhere");
  }
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}").status, 200);

  // A slow answer: delayed, then normal. The record tells which requests
  // the fault touched, without timing the fast ones.
  auto slow = sb_->AddFault({.path = R"(/v2/hosts/\d+/agents/.*/checkin)",
                             .regex = true,
                             .action = Fault::Action::kPass,
                             .delay = 300ms});
  ASSERT_TRUE(slow);
  EXPECT_EQ(Send(*cli_, "POST", "/v2/events", "{}").status, 200);
  EXPECT_EQ(sb_->Requests().back().fault, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(*cli_, "POST", "/v2/hosts/42/agents/a/checkin", "{}").status,
            200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(sb_->Requests().back().fault, *slow);
  EXPECT_EQ(sb_->Monitoring().CheckIns().size(), 1u);

  // Closing without an answer, and a chunked empty 200.
  ASSERT_TRUE(sb_->AddFault(
      {.path = "/v2/events", .action = Fault::Action::kClose, .times = 1}));
  ASSERT_TRUE(sb_->AddFault({.path = "/v2/events",
                             .action = Fault::Action::kChunkedEmpty,
                             .times = 1}));
  a = Send(*cli_, "POST", "/v2/events", "{}");
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.error, httplib::Error::Success);
  EXPECT_EQ(sb_->Requests().back().status, -1);
  const std::string raw = RawExchange(
      port_, "GET /v2/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      3s);
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(raw, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n0\r\n\r\n"));
  EXPECT_EQ(sb_->Faults().size(), 2u) << "the one-shot faults are gone";
}

TEST_F(SandboxTest, HungRequestsWaitForReleaseWhileOthersAreServed) {
  // Set through the control endpoint, as a separate process would.
  Answer a = Send(*cli_, "POST", "/_sandbox/fault",
                  R"({"path":"/v2/hosts/42/credentials","action":"hang"})", "");
  ASSERT_EQ(a.status, 200) << a.body;
  const uint64_t fault_id = a.JsonBody()["id"];

  auto hung = std::async(std::launch::async, [this] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return Send(c, "GET", "/v2/hosts/42/credentials?type=docdb", "{}");
  });
  // The control endpoint waits for the hung request to arrive.
  a = Send(*cli_, "GET",
           "/_sandbox/requests?path=/v2/hosts/42/credentials&count=1&"
           "wait_ms=5000",
           "", "");
  ASSERT_EQ(a.JsonBody()["requests"].size(), 1u) << a.body;
  EXPECT_EQ(a.JsonBody()["requests"][0]["fault"], fault_id);
  EXPECT_EQ(a.JsonBody()["requests"][0]["status"], 0) << "not answered yet";

  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}").status, 200);
  EXPECT_EQ(hung.wait_for(200ms), std::future_status::timeout);

  EXPECT_EQ(Send(*cli_, "DELETE", "/_sandbox/faults", "", "").status, 200);
  ASSERT_EQ(hung.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(hung.get().status, 0) << "released: closed without an answer";
  EXPECT_EQ(
      Send(*cli_, "GET", "/v2/hosts/42/credentials?type=docdb", "{}").status,
      200);

  // Stop does not wait for a request that hangs.
  ASSERT_TRUE(sb_->AddFault({.path = "/v2/", .action = Fault::Action::kHang}));
  auto hung2 = std::async(std::launch::async, [this] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return Send(c, "POST", "/v2/events", "{}");
  });
  ASSERT_TRUE(sb_->WaitForRequests({.path_prefix = "/v2/events"}, 1, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  sb_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(hung2.get().status, 0);
}

TEST(SandboxProgramTest, ServesUntilTerminated) {
  // A free port, for a program that prints its port only on exit here.
  int port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  testsupport::Process p(
      OX_SANDBOX_PATH,
      {"--port=" + std::to_string(port), "--token=tk", "--seed-cluster-host=9",
       "--config", "log-level=6", "--cred=arn=arn:y"});
  httplib::Client cli("127.0.0.1", port);
  Answer a;
  for (int i = 0; i < 200 && a.status == 0; ++i) {
    a = Send(cli, "GET", "/v2/hosts/9/agents/x/config", "{}", "tk");
    if (a.status == 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(a.status, 200) << p.ErrSoFar();
  EXPECT_EQ(a.JsonBody(), Json({{"log-level", "6"}}));
  a = Send(cli, "GET", "/v2/hosts/9/credentials?type=docdb", "{}", "tk");
  EXPECT_EQ(a.JsonBody(), Json({{"arn", "arn:y"}}));

  p.Signal(SIGTERM);
  const auto result = p.Wait(10s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "listening on http://127.0.0.1:" + std::to_string(port) + "\n");

  const auto bad = testsupport::RunProgram(OX_SANDBOX_PATH, {"--port=x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--port"));
}

}  // namespace
}  // namespace ox::sandbox
