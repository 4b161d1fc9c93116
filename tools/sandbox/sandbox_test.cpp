/*
 * Checks the sandbox from outside, over real HTTP on loopback, and from inside, through its
 * accessors, and compares the two views. The fixture gives each test a fresh sandbox and a
 * keep-alive client; Send shapes a request and turns the reply into an Answer. Where the exact
 * bytes of a request or reply matter, RawExchange takes the place of the HTTP client. Requests
 * meant to hang run on a second thread with a client of their own. The program tests start the
 * ox-sandbox binary as a separate process and poll it until it answers.
 */
#include "sandbox/sandbox.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <future>
#include <thread>

#include "core/gzip.h"
#include "sandbox/demo.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/raw_exchange.h"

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

  // The last argument turns exceptions off: a body that is not JSON gives a discarded value here,
  // not a throw.
  Json JsonBody() const { return Json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    // A missing header and one sent with no value look the same to the caller.
    return it == headers.end() ? "" : it->second;
  }
};

// Percent-encodes every byte that is not a letter or digit, which is more than a query needs but
// can't be misread. "(^42 and not 42)" becomes "%28%5E42%20and%20not%2042%29".
std::string QueryEscape(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte above 127 must still
  // format as two hex digits.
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
  // With an empty token the header is left out altogether, not sent blank; the control requests
  // below are made that way.
  if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
  // Without JSON there is neither a body nor a Content-Encoding. Gzipping an empty string would
  // still produce bytes, and so a body.
  if (!json.empty()) {
    req.body = Gzip(json).value();
    req.set_header("Content-Encoding", "gzip");
  }
  Answer a;
  // When the connection closes without a reply, the status stays 0 and `error` tells why. The
  // tests for closed and hung requests look for that 0, so it must not be confused with an HTTP
  // error.
  if (auto res = cli.send(req)) {
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
  } else {
    a.error = res.error();
  }
  return a;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(Defaults()); }

  static Options Defaults() {
    Options o;
    // Send uses the same token by default. Host 42 is the cluster host; the tests also count on a
    // second seeded host, 43, which Register names as the parent, so the first registered host
    // gets 44.
    o.monitoring.token = kToken;
    o.monitoring.cluster_host = 42;
    o.monitoring.cluster_credentials = {{"arn", "arn:x"}, {"user", "u"}};
    o.monitoring.agent_config = {{"poll-interval", "30s"}};
    return o;
  }

  void StartWith(Options o) {
    // Replacing `sb_` below destroys the previous sandbox, and its destructor waits for the
    // server's threads. Closing the client first ends the idle keep-alive connection that would
    // hold one of them.
    cli_.reset();
    sb_ = std::make_unique<Sandbox>(std::move(o));
    auto port = sb_->Start();
    ASSERT_TRUE(port) << port.error().Message();
    port_ = *port;
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Consecutive requests share one connection, which lets a test notice when leftover bytes of
    // one request spoil the next.
    cli_->set_keep_alive(true);
    cli_->set_tcp_nodelay(true);
    cli_->set_read_timeout(30,
                           0);  // inflating a bomb under the sanitizers is slow
  }

  std::string Register(const Json& entries, uint64_t parent = 43) {
    // `parent` sits beside the entries and applies to those that name no parent of their own, as
    // the hosts built by Entry do.
    return Json{{"parent", parent}, {"data", entries}}.dump();
  }

  static Json Entry(const std::string& uuid, uint64_t cluster,
                    Json creds = nullptr) {
    // Id 0 asks the service to assign one, or to find the host by its uuid if it is already
    // stored. The name repeats the uuid, so a rename shows up easily.
    Json host = {{"id", 0},
                 {"uuid", uuid},
                 {"cluster", cluster},
                 {"name", uuid},
                 {"type", "docdb"}};
    // The key is left out when there are no credentials, so an entry without them differs from one
    // that sends a null.
    if (!creds.is_null()) host["credentials"] = creds;
    return {{"host", host},
            {"agents", Json::array({{{"agent", "ox-docdb-query"}}})}};
  }

  std::vector<uint64_t> ListedIds(const std::string& filter) {
    Answer a = Send(
        *cli_, "GET",
        "/v2/hosts?host=" + QueryEscape(filter) + "&nest=&noCache=true", "{}");
    // An EXPECT, since gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(a.status, 200) << a.body;
    const Json body = a.JsonBody();
    std::vector<uint64_t> ids;
    // The ids keep the order of the listing, and callers compare them with ElementsAre, so that
    // order is part of what they check.
    for (const auto& h : body["data"]) ids.push_back(h["id"]);
    return ids;
  }

  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<httplib::Client> cli_;
  int port_ = 0;
};

TEST_F(SandboxTest, RegistrationAssignsIdsAndTheClusterListingHoldsMembers) {
  // Makes the service refuse this one uuid with a 409 while the rest of the batch goes through.
  sb_->Monitoring().RejectRegistration("refused", 409, "");
  Answer a =
      Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array(
               {Entry("a", 42, {{"host", "h1"}, {"port", "1"}}),
                Entry("refused", 42), Entry("b", 42), Entry("other", 7)})));
  ASSERT_EQ(a.status, 200) << a.body;
  const Json resp = a.JsonBody();
  // Both arrays run parallel to the request: the refused entry keeps its slot at index 1, so the
  // answers after it don't shift. The loop below therefore visits 0, 2 and 3.
  ASSERT_EQ(resp["results"].size(), 4u);
  ASSERT_EQ(resp["data"].size(), 4u);
  EXPECT_EQ(resp["results"][1], Json({{"statusCode", 409}}));
  std::vector<uint64_t> ids;
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(resp["results"][i], Json({{"statusCode", 200}}));
    const Json& host = resp["data"][i]["host"];
    EXPECT_EQ(host["parent"], 43) << "the request's parent is the default";
    // Credentials are accepted but not echoed; the check through the accessor further down shows
    // that they were stored.
    EXPECT_FALSE(host.contains("credentials"));
    // The service fills in the agent's target with the id it has just assigned, which the sender
    // could not know.
    EXPECT_EQ(resp["data"][i]["agents"][0]["targetHost"], host["id"]);
    ids.push_back(host["id"]);
  }
  const uint64_t id_a = ids[0], id_b = ids[1], id_other = ids[2];
  // The set of ids is fixed but not which host gets which, so later checks use the ids read from
  // the answer.
  EXPECT_THAT(ids, UnorderedElementsAre(44, 45, 46)) << "after 42 and 43";
  EXPECT_EQ(sb_->Monitoring().Credentials(id_a, "docdb"),
            (StringMap{{"host", "h1"}, {"port", "1"}}));

  // The same uuid again keeps its id; the refused one was never stored.
  a = Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array({Entry("b", 42)})));
  EXPECT_EQ(a.JsonBody()["data"][0]["host"]["id"], id_b);
  // Five are the two seeded hosts plus "a", "b" and "other". A stored "refused" or a second "b"
  // would make it more.
  EXPECT_EQ(sb_->Monitoring().Hosts().size(), 5u);

  // Exactly what the agent sends for its cluster and for one host.
  EXPECT_THAT(ListedIds("(^42 and not 42)"), ElementsAre(id_a, id_b));
  EXPECT_THAT(ListedIds("42"), ElementsAre(42));

  // A bare number selects that host; a caret selects the host and the members of that cluster. The
  // last row pins precedence: "^7 and not 7" gives `id_other`, and "or 43" adds 43. Were "or" to
  // bind tighter, 43 would be missing. The "OR (43)" row shows that case doesn't matter and a
  // single term may stand in parentheses.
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
  // In turn: an unclosed parenthesis, a caret without a number, a missing operand, a word that is
  // no term, two terms without an operator, and a negative number.
  for (const char* bad : {"(^42", "^", "42 and", "x", "42 43", "^-1"}) {
    EXPECT_FALSE(sb_->Monitoring().SelectHosts(bad)) << bad;
  }
  a = Send(*cli_, "GET", "/v2/hosts?host=(%5E42", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.JsonBody()["error"].get<std::string>(), HasSubstr("filter"));

  // Deleted hosts leave the listing.
  EXPECT_EQ(Send(*cli_, "DELETE", "/v2/hosts/" + std::to_string(id_a)).status,
            200);
  // Deleting is not idempotent: the second call finds no host. DeletedHosts below must still name
  // the id once.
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
  // The explicit zero length tells a client on a keep-alive connection that the answer is
  // complete, so it does not wait for more.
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
  // `body` holds the decoded text, but this is the compressed length, compared with a separate
  // Gzip of the same input.
  EXPECT_EQ(reqs[0].wire_bytes, wire.size());
  // Asked for in lower case although it was sent as "Content-Encoding": the lookup ignores case.
  EXPECT_EQ(reqs[0].Header("content-encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].query,
            (std::multimap<std::string, std::string>{{"type", "docdb"}}));
  // All three requests came over one connection, so neither the gzipped PUT nor the GETs with
  // bodies made the server or the client drop it.
  EXPECT_EQ(sb_->ConnectionCount(), 1u);
  EXPECT_EQ(sb_->Monitoring().Variables(42),
            (StringMap{{"docdb.Engine", "docdb"}, {"x", "<"}}));

  // A zlib stream is not gzip, whatever the header says.
  httplib::Request bad;
  bad.method = "PUT";
  bad.path = "/v2/hosts/42/variables";
  bad.set_header("Authorization", std::string("Bearer ") + kToken);
  bad.set_header("Content-Encoding", "gzip");
  // The length is given because the data contains zero bytes; without it the string would end at
  // the first one.
  bad.body = std::string("\x78\x9c\xab\xae\x05\x00\x01\x75\x00\xf9", 10);
  auto res = cli_->send(bad);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // A request whose body can't be decoded is still recorded, with the reason beside it.
  EXPECT_THAT(sb_->Requests().back().body_error, HasSubstr("gunzip"));

  // A POST without Content-Length has no body; it must be answered, not
  // wait for the connection to end.
  const std::string raw =
      testsupport::RawExchange(port_,
                               "POST /v2/events HTTP/1.1\r\nHost: "
                               "x\r\nAuthorization: Bearer t0ken\r\n"
                               "Connection: close\r\n\r\n",
                               3s)
          .bytes;
  // The 400 comes from the check of the event's content, so the request got past the reading of
  // its body. The 3 s limit makes a server that waits for more fail here.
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
  // Control routes sit outside the token check: this request carries no token, while the API calls
  // above were refused.
  EXPECT_EQ(Send(*cli_, "GET", "/_sandbox/state", "", "").status, 200);

  Options open = Defaults();
  open.monitoring.token = "";
  // Starts another sandbox and client in mid-test, on a port of its own. From here on a request
  // without a token and one with an arbitrary token must both pass.
  StartWith(open);
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}", "").status, 200);
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42", "{}", "any").status, 200);
}

TEST_F(SandboxTest, ServiceOperationsKeepWhatTheyReceive) {
  // The rows run in order against one sandbox, and later ones build on earlier ones: the first
  // tags row adds "env" and "t", the second removes "t", and the refused third must change
  // nothing. The two profile rows differ in the base64 padding alone: "aGk=" is accepted and "aGk"
  // refused.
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
    // Refusals share one shape, an object with a string under "error", also for an unknown host,
    // method or path.
    if (op.want >= 400) {
      EXPECT_TRUE(a.JsonBody()["error"].is_string()) << a.body;
    }
  }
  MonitoringService& m = sb_->Monitoring();
  // One event, although two were posted: the refused "[]" must not be stored.
  ASSERT_EQ(m.Events().size(), 1u);
  EXPECT_EQ(m.Events()[0]["type"], "Agent Startup");
  ASSERT_EQ(m.CheckIns().size(), 1u);
  EXPECT_EQ(m.CheckIns()[0].agent, "ox-docdb");
  EXPECT_EQ(m.CheckIns()[0].status["pid"], 7);
  ASSERT_EQ(m.ConfigReports().size(), 1u);
  // A null inside a report is kept as null, not dropped or turned into an empty value.
  EXPECT_TRUE(m.ConfigReports()[0].report["Elems"]["a"]["value"].is_null());
  ASSERT_EQ(m.Profiles().size(), 1u);
  EXPECT_EQ(m.Profiles()[0].data, "hi");
  // Credentials are merged: "arn" and "user" stay.
  EXPECT_EQ(m.Credentials(42, "docdb"),
            (StringMap{{"arn", "arn:x"}, {"pass", "p"}, {"user", "u"}}));
  EXPECT_EQ(m.Tags(42), (StringMap{{"env", "prod"}}));
  // The host's own document shows the tags too, as a list of key and value objects instead of a
  // map.
  EXPECT_EQ(m.Host(42).value()["tags"],
            Json::parse(R"([{"key":"env","value":"prod"}])"));

  // The state dump carries the same, and reset goes back to the seeds.
  const Json state = sb_->State()["monitoring"];
  EXPECT_EQ(state["events"].size(), 1u);
  // Counts the decoded bytes of "hi", not the four characters of base64 that were sent.
  EXPECT_EQ(state["profiles"][0]["size"], 2);
  EXPECT_EQ(Send(*cli_, "POST", "/_sandbox/reset", "", "").status, 200);
  // `m` stays valid, since a reset restores the state inside the module and does not replace the
  // module.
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
  // The canned 404 takes this request and with it the fault's single use, so the same PUT below
  // reaches the service.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.JsonBody(), Json({{"error", "gone"}}));
  EXPECT_EQ(Send(*cli_, "PUT", "/v2/hosts/42/variables", "{}").status, 200);

  // A redirect, always, for one path; registration is a prefix of it but
  // the listing (another method) is untouched.
  ASSERT_TRUE(sb_->AddFault({.method = "PUT",
                             .path = "/v2/hosts?multi=true",
                             .action = Fault::Action::kRedirect,
                             .location = "http://127.0.0.1:1/elsewhere"}));
  // Twice, because a fault with no `times` does not wear out. The client doesn't follow redirects
  // unless told to, so nothing is sent to the Location.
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
  // The pattern has to match the whole target, so this path is left alone and its record shows
  // fault 0.
  EXPECT_EQ(Send(*cli_, "POST", "/v2/events", "{}").status, 200);
  EXPECT_EQ(sb_->Requests().back().fault, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(*cli_, "POST", "/v2/hosts/42/agents/a/checkin", "{}").status,
            200);
  // Only a lower bound is checked; an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(sb_->Requests().back().fault, *slow);
  EXPECT_EQ(sb_->Monitoring().CheckIns().size(), 1u);

  // Closing without an answer, and a chunked empty 200.
  ASSERT_TRUE(sb_->AddFault(
      {.path = "/v2/events", .action = Fault::Action::kClose, .times = 1}));
  ASSERT_TRUE(sb_->AddFault({.path = "/v2/events",
                             .action = Fault::Action::kChunkedEmpty,
                             .times = 1}));
  // Both faults match this path, and the first one added that has uses left wins. This request is
  // closed on and uses that fault up; the next one then meets the chunked answer.
  a = Send(*cli_, "POST", "/v2/events", "{}");
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.error, httplib::Error::Success);
  EXPECT_EQ(sb_->Requests().back().status, -1);
  const std::string raw =
      testsupport::RawExchange(
          port_,
          "GET /v2/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s)
          .bytes;
  // The request carries no token and still gets a 200: the fault answers before the token is
  // looked at.
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(raw, HasSubstr("Transfer-Encoding: chunked"));
  // The blank line that ends the headers, then the zero-size chunk and the closing blank line,
  // with no data between. An HTTP client would hide this framing, hence the raw exchange.
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n0\r\n\r\n"));
  // Left are the redirect and the slow answer, neither of which has a limit on its uses.
  EXPECT_EQ(sb_->Faults().size(), 2u) << "the one-shot faults are gone";
}

TEST_F(SandboxTest, RawAnswersGoOutAsTheyStandAndMayTrickle) {
  // A head declaring far more body than follows, in one write.
  const std::string huge =
      "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n{\"a\":";
  ASSERT_TRUE(sb_->AddFault({.path = "/v2/events",
                             .action = Fault::Action::kRaw,
                             .body = huge,
                             .times = 1}));
  const std::string get =
      "GET /v2/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Equality shows that nothing is added or corrected, not even a length that the body doesn't
  // reach.
  EXPECT_EQ(testsupport::RawExchange(port_, get, 3s).bytes, huge);
  // The record says -1 although bytes went out, since the sandbox sent no status of its own.
  EXPECT_EQ(sb_->Requests().back().status, -1);

  // Dripped, a byte every 100 ms: half a second brings only the start.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_TRUE(sb_->AddFault({.path = "/v2/events",
                             .action = Fault::Action::kRaw,
                             .body = head,
                             .drip = 100ms,
                             .times = 1}));
  // The head is 19 bytes, so at 100 ms each it needs almost two seconds. In 450 ms about five
  // arrive, but the checks ask merely for some and not all, to allow for a slow machine.
  const std::string part = testsupport::RawExchange(port_, get, 450ms).bytes;
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), head.size());
  EXPECT_TRUE(head.starts_with(part)) << part;

  // The JSON form keeps the pause.
  const Fault back = FaultFromJson(FaultToJson({.action = Fault::Action::kRaw,
                                                .body = "x",
                                                .drip = 250ms}))
                         .value();
  EXPECT_EQ(back.action, Fault::Action::kRaw);
  EXPECT_EQ(back.drip, 250ms);
}

TEST_F(SandboxTest, HostileBodiesAreRefusedAndTheSandboxLivesOn) {
  // Copying or writing JSON recurses once per level: nested a million
  // deep, a stored body would end the sandbox when it is shown.
  const std::string deep =
      R"({"a":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  // 65 MiB of spaces shrink to a small body, so it is the inflated size that gets it refused.
  const std::string gzip_bomb =
      Gzip(std::string(size_t{65} << 20, ' ')).value();
  // Declared too long: refused without reading it into memory. Run beside
  // the rest, since a server that waited for the body would answer only
  // when its read time-out (5 s) ends.
  auto too_long = std::async(std::launch::async, [this] {
    return testsupport::RawExchange(
               port_,
               "POST /v2/events HTTP/1.1\r\nHost: x\r\n"
               "Content-Length: 99999999999\r\nConnection: close\r\n\r\n{",
               10s)
        .bytes;
  });
  // The same nesting is tried on the API and on the control routes, because each of them parses a
  // body that it might store or show later.
  struct Case {
    std::string method, target, body;
    int want;
  } cases[] = {
      {"POST", "/v2/events", deep, 400},
      {"PUT", "/v2/hosts?multi=true", deep, 400},
      {"PUT", "/v2/hosts/42/variables", deep, 400},
      {"POST", "/v2/hosts/42/agents/a/checkin", deep, 400},
      {"PUT", "/_sandbox/monitoring/registration", deep, 400},
      {"POST", "/_sandbox/cloud/clusters", deep, 400},
      {"POST", "/_sandbox/fault", deep, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(*cli_, c.method, c.target, c.body).status, c.want)
        << c.method << " " << c.target;
  }
  // Already compressed: a small body that inflates beyond the bound.
  httplib::Request bomb;
  bomb.method = "POST";
  bomb.path = "/v2/events";
  bomb.set_header("Authorization", std::string("Bearer ") + kToken);
  bomb.set_header("Content-Encoding", "gzip");
  // Sent without Send, which would compress it a second time and so hide the large body inside a
  // small one.
  bomb.body = gzip_bomb;
  auto res = cli_->send(bomb);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  // A cloud call's JSON body is kept in the call record: it must not nest
  // either.
  httplib::Request ssm;
  ssm.method = "POST";
  ssm.path = "/";
  ssm.set_header("X-Amz-Target", "AmazonSSM.GetParametersByPath");
  ssm.body = deep;
  // Any answer will do here. What counts is whether the routes below can still show what was kept
  // of this call.
  ASSERT_TRUE(cli_->send(ssm));

  // None of the refused events may have left a trace in the store.
  EXPECT_TRUE(sb_->Monitoring().Events().empty());
  // This and the next two calls write out the state, the page data and the request record, where a
  // deeply nested value that had slipped in would do its harm.
  EXPECT_EQ(Send(*cli_, "GET", "/_sandbox/state", "", "").status, 200);
  EXPECT_EQ(Send(*cli_, "GET", "/_sandbox/page.json", "", "").status, 200);
  EXPECT_EQ(Send(*cli_, "GET", "/_sandbox/requests", "", "").status, 200);
  // Collected last, so the other checks ran meanwhile. Had an ASSERT above returned early, the
  // future's destructor would still wait for the thread, which uses the fixture.
  EXPECT_THAT(too_long.get(), HasSubstr("HTTP/1.1 413"));
}

TEST_F(SandboxTest, HungRequestsWaitForReleaseWhileOthersAreServed) {
  // Set through the control endpoint, as a separate process would.
  Answer a = Send(*cli_, "POST", "/_sandbox/fault",
                  R"({"path":"/v2/hosts/42/credentials","action":"hang"})", "");
  ASSERT_EQ(a.status, 200) << a.body;
  const uint64_t fault_id = a.JsonBody()["id"];

  auto hung = std::async(std::launch::async, [this] {
    // Its own client, because `cli_` must stay free for the calls made while this one hangs. The
    // 10 s read time-out outlasts the 5 s waits below, so the request ends by being released and
    // not by its own time-out.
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
  // Still unanswered after 200 ms although another request has been served: the hang holds its own
  // connection and not the whole server.
  EXPECT_EQ(hung.wait_for(200ms), std::future_status::timeout);

  // One call does both: it removes the fault and lets go of the request it holds. The request
  // after it therefore gets its normal answer.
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
  // Stop must find the request already hanging. Without this wait it could run before the request
  // arrives, and the test would prove nothing.
  ASSERT_TRUE(sb_->WaitForRequests({.path_prefix = "/v2/events"}, 1, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  sb_->Stop();
  // Far below the client's 10 s read time-out, so Stop can't have been waiting for the client to
  // give up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(hung2.get().status, 0);
}

// Asks until the program answers (it may still be starting).
Answer SendWhenUp(httplib::Client& cli, const std::string& target,
                  const std::string& token) {
  Answer a;
  // Up to 200 tries with 25 ms between them, so about five seconds at least before giving up. An
  // error status ends the loop as well; the caller checks which status it got.
  for (int i = 0; i < 200 && a.status == 0; ++i) {
    a = Send(cli, "GET", target, "{}", token);
    if (a.status == 0) std::this_thread::sleep_for(25ms);
  }
  return a;
}

TEST(SandboxPortTest, APortIsNeverShared) {
  Sandbox first;
  auto port = first.Start();
  ASSERT_TRUE(port);
  Options opts;
  // The very port that the first sandbox is listening on. The second Start has to fail with a
  // message naming the address; if both could bind it, requests might reach either one.
  opts.port = *port;
  Sandbox second(opts);
  auto again = second.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            fmt::format("sandbox: can't listen on 127.0.0.1:{}", *port));
}

TEST(SandboxProgramTest, ServesUntilTerminated) {
  // Picked in advance, because the test has to know where to connect before the program has
  // printed anything.
  const int port = testsupport::FreePort();
  testsupport::Process p(
      OX_SANDBOX_PATH,
      {"--port=" + std::to_string(port), "--token=tk", "--seed-cluster-host=9",
       "--config", "log-level=6", "--cred=arn=arn:y"});
  httplib::Client cli("127.0.0.1", port);
  Answer a = SendWhenUp(cli, "/v2/hosts/9/agents/x/config", "tk");
  ASSERT_EQ(a.status, 200) << p.ErrSoFar();
  // The value given on the command line stays a string, "6", though it looks like a number.
  EXPECT_EQ(a.JsonBody(), Json({{"log-level", "6"}}));
  a = Send(cli, "GET", "/v2/hosts/9/credentials?type=docdb", "{}", "tk");
  // The flag's text "arn=arn:y" is split at the equals sign into the name "arn" and the value
  // "arn:y".
  EXPECT_EQ(a.JsonBody(), Json({{"arn", "arn:y"}}));

  p.Signal(SIGTERM);
  const auto result = p.Wait(10s);
  // SIGTERM is an orderly stop, with exit code 0 and not death by the signal.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The pattern must match the whole output, so these two lines are all the program may print
  // there. The UDP port is chosen by the system and so left open.
  EXPECT_THAT(result.out,
              ::testing::MatchesRegex("listening on http://127\\.0\\.0\\.1:" +
                                      std::to_string(port) +
                                      "\naggregator on udp "
                                      "127\\.0\\.0\\.1:[0-9]+\n"));

  const auto bad = testsupport::RunProgram(OX_SANDBOX_PATH, {"--port=x"});
  // A bad flag value ends the program with code 2 and an error that names the flag.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--port"));
}

TEST(SandboxProgramTest, DemoFlagPlaysTheDemoWithOtherFlagsOnTop) {
  const int port = testsupport::FreePort();
  testsupport::Process p(
      OX_SANDBOX_PATH,
      {"--port=" + std::to_string(port), "--token=tk", "--demo",
       "--seed-cluster-host=7", "--cred", "user=other"});
  httplib::Client cli("127.0.0.1", port);
  Answer a = SendWhenUp(cli, "/v2/hosts/7/credentials?type=docdb", "tk");
  ASSERT_EQ(a.status, 200) << p.ErrSoFar();
  // Three of the values come from the demo; "user" was replaced by the --cred flag, and the host
  // number 7 in the path by --seed-cluster-host. A flag thus changes its own key and leaves the
  // rest of the scene.
  EXPECT_EQ(a.JsonBody(),
            Json({{"arn", "arn:aws:rds:us-east-1:123456789012:cluster:" +
                              std::string(kDemoCluster)},
                  {"pass", kDemoPassword},
                  {"sslEnabled", "true"},
                  {"user", "other"}}));
  a = Send(cli, "GET", "/_sandbox/state", "", "");
  EXPECT_EQ(a.JsonBody()["cloud"]["instances"].size(), 3u);
  EXPECT_EQ(a.JsonBody()["cloud"]["accessKeyIds"], Json({kDemoAccessKey}));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).exit_code, 0);

  const auto bad = testsupport::RunProgram(OX_SANDBOX_PATH, {"--demo=maybe"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--demo"));
}

TEST_F(SandboxTest, CredentialsControlReplacesOrMerges) {
  const StringMap seeded = {{"arn", "arn:x"}, {"user", "u"}};
  const StringMap p1 = {{"pass", "p1"}};
  const StringMap p1_u2 = {{"pass", "p1"}, {"user", "u2"}};
  // The steps run in order and `after` carries over. PATCH adds "p0" to the two seeded keys; PUT
  // then leaves "p1" alone; the next PATCH adds "u2" beside it. Refused steps must leave that pair
  // as it was. Requests without a "type" act on "docdb", and the last step sets another type
  // without touching it.
  struct Step {
    const char* method;
    std::string body;
    int want;
    StringMap after;  // host 42's "docdb" credentials
  } steps[] = {
      {"PATCH",
       R"({"host":42,"credentials":{"pass":"p0"}})",
       200,
       {{"arn", "arn:x"}, {"pass", "p0"}, {"user", "u"}}},
      {"PUT", R"({"host":42,"type":"docdb","credentials":{"pass":"p1"}})", 200,
       p1},
      {"PATCH", R"({"host":42,"credentials":{"user":"u2"}})", 200, p1_u2},
      {"PUT", R"({"host":999,"credentials":{}})", 404, p1_u2},
      {"PUT", R"({"credentials":{"a":"b"}})", 400, p1_u2},
      {"PUT", R"({"host":42,"type":"","credentials":{}})", 400, p1_u2},
      {"PATCH", R"({"host":42,"credentials":{"pass":1}})", 400, p1_u2},
      {"PUT", R"({"host":42,"credentials":["pass"]})", 400, p1_u2},
      {"PUT", "not json", 400, p1_u2},
      {"PUT", R"({"host":42,"type":"other","credentials":{"k":"v"}})", 200,
       p1_u2},
  };
  EXPECT_EQ(sb_->Monitoring().Credentials(42, "docdb"), seeded);
  for (const auto& step : steps) {
    Answer a = Send(*cli_, step.method, "/_sandbox/monitoring/credentials",
                    step.body, "");
    EXPECT_EQ(a.status, step.want) << step.method << " " << step.body;
    // Checked after refused steps too, to catch a request that fails after it has changed
    // something.
    EXPECT_EQ(sb_->Monitoring().Credentials(42, "docdb"), step.after)
        << step.method << " " << step.body;
  }
  // The agent reads what was set.
  Answer a = Send(*cli_, "GET", "/v2/hosts/42/credentials?type=docdb", "{}");
  EXPECT_EQ(a.JsonBody(), Json({{"pass", "p1"}, {"user", "u2"}}));
  EXPECT_EQ(sb_->Monitoring().Credentials(42, "other"),
            (StringMap{{"k", "v"}}));
}

// A fault with a chance takes only some of its requests, the same ones
// again after the same seed; those it lets pass cost none of its uses and
// reach the next fault.
TEST_F(SandboxTest, FaultChanceIsDrawnFromTheSeededGenerator) {
  auto pattern = [&] {
    // Clearing and adding the faults again restores the two uses of the second one, so each run
    // starts alike. The caller sets the seed just before.
    sb_->ClearFaults();
    EXPECT_TRUE(sb_->AddFault(
        {.method = "GET", .path = "/v2/hosts", .status = 503, .chance = 0.5}));
    EXPECT_TRUE(sb_->AddFault(
        {.method = "GET", .path = "/v2/hosts", .status = 404, .times = 2}));
    std::string seen;
    for (int i = 0; i < 40; ++i) {
      const int status = Send(*cli_, "GET", "/v2/hosts?host=42").status;
      // One letter per request: "f" when the first fault took it, "n" when it passed on to the
      // second, "." when it met neither.
      seen += status == 503 ? 'f' : status == 404 ? 'n' : '.';
    }
    return seen;
  };
  sb_->SeedFaults(7);
  const std::string first = pattern();
  // Seeded again because the first run has moved the generator on; without this the second pattern
  // would continue the sequence, not repeat it.
  sb_->SeedFaults(7);
  EXPECT_EQ(pattern(), first);
  const auto taken = std::ranges::count(first, 'f');
  // Forty draws at 0.5 give about 20. The wide bounds rule out a fault that takes almost nothing
  // or almost everything.
  EXPECT_GT(taken, 5);
  EXPECT_LT(taken, 35);
  // The first two requests the first fault let pass met the second one,
  // the later ones no fault at all.
  EXPECT_EQ(std::ranges::count(first, 'n'), 2);
  EXPECT_GT(first.find('.'), first.rfind('n'));

  // Chance 0 never takes a request; the JSON form keeps the chance.
  sb_->ClearFaults();
  ASSERT_TRUE(sb_->AddFault({.path = "/v2/hosts", .status = 503, .chance = 0}));
  EXPECT_EQ(Send(*cli_, "GET", "/v2/hosts?host=42").status, 200);
  auto back = FaultFromJson(FaultToJson({.chance = 0.25}));
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->chance, 0.25);
}

TEST_F(SandboxTest, CredentialFailuresAreGenericFaultsOnTheHostsPath) {
  for (const char* fault :
       {R"({"method":"GET","path":"/v2/hosts/42/credentials","status":500})",
        R"({"method":"PUT","path":"/v2/hosts/42/credentials","status":503,)"
        R"("times":1})"}) {
    ASSERT_EQ(Send(*cli_, "POST", "/_sandbox/fault", fault, "").status, 200);
  }
  const std::string creds = "/v2/hosts/42/credentials?type=docdb";
  // The fault's path has no query, yet it matches this target, since a plain path is compared as a
  // prefix.
  EXPECT_EQ(Send(*cli_, "GET", creds, "{}").status, 500);
  // The PUT fault has a single use: this call spends it, and the same call below is stored.
  EXPECT_EQ(Send(*cli_, "PUT", creds, R"({"pass":"p"})").status, 503);
  EXPECT_EQ(Send(*cli_, "PUT", creds, R"({"pass":"p"})").status, 200);
  EXPECT_EQ(Send(*cli_, "GET", creds, "{}").status, 500) << "always";
  // Other hosts and other operations on the host are untouched.
  EXPECT_EQ(
      Send(*cli_, "GET", "/v2/hosts/43/credentials?type=docdb", "{}").status,
      200);
  EXPECT_EQ(Send(*cli_, "PUT", "/v2/hosts/42/variables", "{}").status, 200);
  // Read through the accessor, because the GET fault has no limit and still answers for this path.
  EXPECT_EQ(sb_->Monitoring().Credentials(42, "docdb").at("pass"), "p");
}

TEST_F(SandboxTest, RegistrationUpdatesByIdAndAnswersOddlyWhenTold) {
  auto ids_of = [](const Json& resp) {
    std::vector<uint64_t> ids;
    for (const auto& d : resp["data"]) ids.push_back(d["host"]["id"]);
    return ids;
  };
  Answer a = Send(*cli_, "PUT", "/v2/hosts?multi=true",
                  Register(Json::array({Entry("a", 42), Entry("b", 42)})));
  const Json first = a.JsonBody();
  const uint64_t id_a = first["data"][0]["host"]["id"];
  const uint64_t id_b = first["data"][1]["host"]["id"];

  // The agent's next round: a known host resent with its id (renamed here),
  // a new one, and an id-0 entry whose uuid is stored.
  Json known = first["data"][0]["host"];
  // The entry keeps its assigned id, so the service has to find the stored host by it and take
  // over the new name.
  known["name"] = "renamed";
  a = Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array({{{"host", known}, {"agents", nullptr}},
                                 Entry("c", 42),
                                 Entry("b", 42)})));
  Json resp = a.JsonBody();
  ASSERT_EQ(resp["results"].size(), 3u) << a.body;
  for (const auto& r : resp["results"])
    EXPECT_EQ(r, Json({{"statusCode", 200}}));
  const std::vector<uint64_t> ids = ids_of(resp);
  EXPECT_EQ(ids[0], id_a);
  EXPECT_EQ(ids[2], id_b);
  EXPECT_EQ(resp["data"][0]["host"]["name"], "renamed");
  EXPECT_EQ(resp["data"][0]["agents"], first["data"][0]["agents"])
      << "agents kept when not resent";
  EXPECT_EQ(sb_->Monitoring().Host(id_a).value()["name"], "renamed");
  // The two seeded hosts, "a", "b" and "c": neither the resent host nor the id-0 entry for "b"
  // made a second one.
  EXPECT_EQ(sb_->Monitoring().Hosts().size(), 5u);

  // Told to: one result short and another uuid for "d"; both still stored.
  ASSERT_EQ(Send(*cli_, "PUT", "/_sandbox/monitoring/registration",
                 R"({"dropResults":1,"answerUuids":{"d":"not-d"}})", "")
                .status,
            200);
  a = Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array({Entry("d", 42), Entry("e", 42)})));
  resp = a.JsonBody();
  // Two entries were sent, and the answer is one short in both arrays, so `results` and `data`
  // still agree with each other.
  ASSERT_EQ(resp["results"].size(), 1u) << a.body;
  ASSERT_EQ(resp["data"].size(), 1u);
  EXPECT_EQ(resp["data"][0]["host"]["uuid"], "not-d");
  const uint64_t id_d = resp["data"][0]["host"]["id"];
  // Only the answer carries the other uuid; the store holds the one that was sent.
  EXPECT_EQ(sb_->Monitoring().Host(id_d).value()["uuid"], "d");
  // Five from before plus "d" and "e". The answer left "e" out, yet it was stored.
  EXPECT_EQ(sb_->Monitoring().Hosts().size(), 7u);

  // A negative count, a count given as a string, a uuid that is not a string, and a body that is
  // not an object.
  for (const char* bad : {R"({"dropResults":-1})", R"({"dropResults":"1"})",
                          R"({"answerUuids":{"d":1}})", "[]"}) {
    EXPECT_EQ(
        Send(*cli_, "PUT", "/_sandbox/monitoring/registration", bad, "").status,
        400)
        << bad;
  }
  // An empty object: normal answers again.
  ASSERT_EQ(
      Send(*cli_, "PUT", "/_sandbox/monitoring/registration", "{}", "").status,
      200);
  a = Send(*cli_, "PUT", "/v2/hosts?multi=true",
           Register(Json::array({Entry("d", 42)})));
  EXPECT_EQ(a.JsonBody()["data"][0]["host"]["uuid"], "d");
  EXPECT_EQ(a.JsonBody()["results"].size(), 1u);
}

TEST_F(SandboxTest, DemoSceneChangesThroughControlRoutes) {
  Options demo = DemoOptions();
  // Send uses `kToken` by default, so it has to replace whatever the demo options hold.
  demo.monitoring.token = kToken;
  StartWith(demo);
  // Taken after StartWith, which destroys the earlier sandbox together with its modules.
  MonitoringService& m = sb_->Monitoring();
  CloudService& cloud = sb_->Cloud();
  ASSERT_EQ(cloud.Clusters().size(), 1u);
  // A copy made before the steps below change the cluster; its ARN serves later to work out an
  // instance's.
  const DocdbCluster cluster = cloud.Clusters()[0];
  EXPECT_EQ(cluster.identifier, kDemoCluster);
  EXPECT_EQ(cluster.tags, DemoTags());
  EXPECT_EQ(m.Host(kDemoClusterHost).value()["type"], "docdb-cluster");
  EXPECT_EQ(m.Host(kDemoClusterHost).value()["parent"], 2);
  EXPECT_EQ(m.Host(2).value()["type"], "os");
  EXPECT_EQ(m.Credentials(kDemoClusterHost, "docdb"),
            (StringMap{{"arn", cluster.arn},
                       {"pass", kDemoPassword},
                       {"sslEnabled", "true"},
                       {"user", kDemoUser}}));
  // Asks the service anew on each call, so it can be used before and after the steps.
  auto writers = [&] {
    std::vector<std::string> ids;
    for (const auto& i : cloud.Instances()) {
      if (i.writer) ids.push_back(i.identifier);
    }
    return ids;
  };
  EXPECT_EQ(cloud.Instances().size(), 3u);
  EXPECT_THAT(writers(), ElementsAre(std::string(kDemoCluster) + "-1"));
  // The demo's cloud checks signatures: unsigned calls are refused.
  EXPECT_EQ(Send(*cli_, "POST", "/", "", "").status, 403);

  const std::string c = std::string("/_sandbox/cloud/clusters/") + kDemoCluster;
  const std::string i =
      std::string("/_sandbox/cloud/instances/") + kDemoCluster;
  // The steps build on one another. "-1" gives up the writer role, "-4" arrives as the writer and
  // "-3" goes, so the count is 3 + 1 - 1 = 3. "DEMO-DOCDB-2" finds the lower-case instance, so
  // identifiers are matched without regard to case.
  struct Step {
    std::string method, path, body;
    int want;
  } steps[] = {
      {"PATCH", c, R"({"Status":"modifying"})", 200},
      {"PATCH", "/_sandbox/cloud/instances/DEMO-DOCDB-2",
       R"({"DBInstanceStatus":"creating"})", 200},
      {"PATCH", i + "-1",
       R"({"DBInstanceIdentifier":"renamed","IsClusterWriter":false})", 200},
      {"PATCH", i + "-1", R"({"Port":"x"})", 400},
      {"PATCH", i + "-1", "[]", 400},
      {"PATCH", i + "-9", "{}", 404},
      {"PATCH", c + "x", "{}", 404},
      {"POST", "/_sandbox/cloud/instances",
       R"({"DBInstanceIdentifier":"demo-docdb-4",)"
       R"("DBClusterIdentifier":"demo-docdb","IsClusterWriter":true})",
       200},
      {"DELETE", i + "-3", "", 200},
      {"PUT", "/_sandbox/cloud/tags",
       R"({"ResourceName":"demo-docdb","Tags":[{"Key":"env","Value":"dev"}]})",
       200},
  };
  for (const auto& step : steps) {
    Answer a = Send(*cli_, step.method, step.path, step.body, "");
    EXPECT_EQ(a.status, step.want) << step.method << " " << step.path << " "
                                   << step.body << ": " << a.body;
  }
  EXPECT_EQ(cloud.Cluster(kDemoCluster)->status, "modifying");
  EXPECT_EQ(cloud.Cluster(kDemoCluster)->tags,
            (std::vector<CloudTag>{{"env", "dev"}}));
  const auto instances = cloud.Instances();
  ASSERT_EQ(instances.size(), 3u);
  // The patch asked for the name "renamed" and was answered 200, but the identifier stays as it
  // was.
  EXPECT_EQ(instances[0].identifier, std::string(kDemoCluster) + "-1");
  EXPECT_EQ(instances[0].port, 27017) << "a refused patch changes nothing";
  EXPECT_EQ(instances[1].status, "creating");
  // An instance's ARN is the cluster's up to ":cluster:", then ":db:" and the identifier:
  // "arn:aws:rds:us-east-1:123456789012:db:demo-docdb-2", for example.
  EXPECT_EQ(instances[1].arn,
            cluster.arn.substr(0, cluster.arn.find(":cluster:")) +
                ":db:" + kDemoCluster + "-2");
  // Only the new instance, which also depends on "-1" having been demoted earlier.
  EXPECT_THAT(writers(), ElementsAre("demo-docdb-4"));

  sb_->Reset();
  // Reset returns to the demo scene this sandbox was started with, not to an empty cloud, and
  // `cloud` still refers to the same service.
  EXPECT_EQ(cloud.Cluster(kDemoCluster)->status, "available");
  EXPECT_EQ(cloud.Instances().size(), 3u);
}

}  // namespace
}  // namespace ox::sandbox
