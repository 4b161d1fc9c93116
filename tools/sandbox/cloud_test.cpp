/*
 * Tests the sandbox cloud over real HTTP, from signed request to parsed answer. A fixture starts a
 * sandbox from options, builds form or JSON requests, signs them with the project's own signer and
 * sends them through one client. Most answers are then collected and handed to botocore in a
 * single Python run, so that an independent parser judges the XML and JSON. The fixtures built on
 * that step need botocore, while the plain ones read bodies directly. Faults are counted and used
 * up by matching requests, so the order of requests within a test matters.
 */
#include "sandbox/cloud.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "cloud/sigv4.h"
#include "net/url.h"
#include "sandbox/sandbox.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/real_peer.h"
#include "support/temp_dir.h"

namespace ox::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kQueryType[] =
    "application/x-www-form-urlencoded; charset=utf-8";
constexpr char kJsonType[] = "application/x-amz-json-1.1";

cloud::Credentials Key(std::string id, std::string secret,
                       std::string token = "") {
  cloud::Credentials c;
  c.access_key_id = std::move(id);
  c.secret_access_key = std::move(secret);
  c.session_token = std::move(token);
  return c;
}

const cloud::Credentials kKey =
    Key("AKIDSANDBOX", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
// The token holds "/", "+" and "=" on purpose: a signer or server that escaped or trimmed them
// would compute a different signature, and the checks with this key would fail.
const cloud::Credentials kTempKey =
    Key("ASIASANDBOX", "temporary/secret+key",
        "IQoJb3JpZ2luX2Vj/token+with=odd/chars==");

// A status of 0 means that no HTTP response arrived, so comparing with a real status also catches
// a broken connection.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;

  // Gives an empty string for a missing header. Header names compare without regard to case, as
  // httplib's map does.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

bool HaveBotocore() {
  // A function-local static, so the Python start-up is paid once per test process however many
  // tests ask.
  static const bool kHave =
      testsupport::RunProgram(kPython, {"-c", "import botocore.parsers"})
          .exit_code == 0;
  return kHave;
}

// RFC 3986 escaping, as the SDKs write form values.
std::string Escape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for non-ASCII text.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Two upper-case hex digits per byte: ":" becomes "%3A" and a space "%20", not "+".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields keep their given order, and names and values are both escaped. Action and version go in
// as they are, so they must need no escaping. Form("A", {{"k", "a b"}}) gives
// "Action=A&Version=2014-10-31&k=a%20b".
std::string Form(const std::string& action, const Fields& fields,
                 const std::string& version = "2014-10-31") {
  std::string body = "Action=" + action + "&Version=" + version;
  for (const auto& [k, v] : fields) body += "&" + Escape(k) + "=" + Escape(v);
  return body;
}

// Owns one sandbox and one client per test. A test fills in its options first and then calls
// Start, since the request helpers use both objects without checking them for null.
class CloudTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pointer is null when a test was skipped before it started a sandbox.
    if (sb_) sb_->Stop();
  }

  // Signatures are not checked unless a test says so.
  static CloudOptions Unchecked() {
    CloudOptions o;
    o.check_signatures = false;
    return o;
  }

  // Takes the options by value and moves them on, so a test may keep using its own copy. The
  // return type is void because ASSERT_TRUE leaves the function with a bare return. Calling it
  // again replaces sandbox and client.
  void Start(CloudOptions cloud) {
    Options o;
    o.cloud = std::move(cloud);
    sb_ = std::make_unique<Sandbox>(std::move(o));
    auto port = sb_->Start();
    ASSERT_TRUE(port) << port.error().Message();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    cli_->set_read_timeout(10, 0);
  }

  Answer Send(const std::string& body, const httplib::Headers& headers) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/";
    req.headers = headers;
    req.body = body;
    Answer a;
    // On a transport error the result converts to false and the answer keeps its status of 0.
    if (auto res = cli_->send(req)) {
      a.status = res->status;
      a.body = res->body;
      a.headers = res->headers;
    }
    return a;
  }

  // The request as our own client signs it.
  net::Request Signed(const std::string& service, const std::string& body,
                      const std::string& target,
                      const std::optional<cloud::Credentials>& creds,
                      std::chrono::system_clock::time_point when =
                          std::chrono::system_clock::now()) {
    net::Request r;
    r.method = "POST";
    // The signature covers the host, so the URL signed here has to name the same address the
    // client connects to.
    r.url = *net::ParseUrl(sb_->CloudUrl() + "/");
    // The target decides the protocol: without one the request is a Query form, with one it is
    // JSON and names its operation in a header.
    r.headers.push_back(
        {"Content-Type", target.empty() ? kQueryType : kJsonType});
    if (!target.empty()) r.headers.push_back({"X-Amz-Target", target});
    r.body = body;
    // Signing comes last because the signature covers the body and headers set above. Whatever
    // changes the body after this point makes the signature wrong, which one of the refusal cases
    // does deliberately. Without credentials the request stays unsigned.
    if (creds) {
      cloud::SignV4(r, *creds,
                    {.region = "us-east-1", .service = service, .time = when});
    }
    return r;
  }

  // Passes on just the headers and the body. Method and path are not read from the request,
  // because the other overload sets POST and "/" itself, the same values Signed uses.
  Answer Send(const net::Request& r) {
    httplib::Headers h;
    for (const auto& [k, v] : r.headers) h.emplace(k, v);
    return Send(r.body.value_or(""), h);
  }

  // Signs under the name "rds", while the parsing step calls the same service "docdb": the signing
  // name and botocore's name for the service differ. Without credentials the request goes out
  // unsigned, which suits a sandbox started with Unchecked options.
  Answer Query(const std::string& action, const Fields& fields,
               const std::optional<cloud::Credentials>& creds = std::nullopt) {
    return Send(Signed("rds", Form(action, fields), "", creds));
  }

  // The operation becomes part of the target header, for example "AmazonSSM.GetParametersByPath";
  // the input travels as the JSON body.
  Answer Ssm(const Json& input,
             const std::optional<cloud::Credentials>& creds = std::nullopt,
             const std::string& op = "GetParametersByPath") {
    return Send(Signed("ssm", input.dump(), "AmazonSSM." + op, creds));
  }

  // One answer together with botocore's names for the service and operation it belongs to, which
  // tell the parser what shape to expect. The service is "docdb" here, not the signing name "rds".
  struct Parsed {
    std::string service;
    std::string op;
    Answer answer;
  };

  // The answers as botocore's own parser reads them, in one run of it.
  std::vector<Json> ParseAll(const std::vector<Parsed>& items) {
    Json list = Json::array();
    for (const Parsed& p : items) {
      Json headers = Json::object();
      // A repeated header name overwrites the earlier value, since a JSON object holds one value
      // per key.
      for (const auto& [k, v] : p.answer.headers) headers[k] = v;
      list.push_back({{"service", p.service},
                      {"operation", p.op},
                      {"status", p.answer.status},
                      {"body", p.answer.body},
                      {"headers", headers}});
    }
    // The directory has to outlive the program run below, which reads the file from it.
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "answers.json", list.dump());
    // All answers go through one process, which spares a Python start per answer; the limit of 120
    // s covers the whole batch.
    const auto r = testsupport::RunProgram(
        kPython, {OX_BOTOCORE_PARSE, dir / "answers.json"}, {}, 120s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions turned off, bad output yields a discarded value. That is no array, so it
    // ends in the failure branch below instead of a throw.
    Json parsed = Json::parse(r.out, nullptr, false);
    if (!parsed.is_array() || parsed.size() != items.size()) {
      ADD_FAILURE() << "botocore: " << r.out << r.err;
      // Callers index the result by position, so a failed run still gives one empty object per
      // item. The test then reports failed expectations instead of reading past the end.
      return std::vector<Json>(items.size(), Json::object());
    }
    std::vector<Json> out;
    for (size_t i = 0; i < items.size(); ++i) {
      // Every answer names its request the same way in body and header.
      const Answer& a = items[i].answer;
      const Json& meta = parsed[i]["ResponseMetadata"];
      // The header must be there at all: without this check, an id missing from both header and
      // body would compare equal as two empty strings.
      EXPECT_FALSE(a.Header("x-amzn-RequestId").empty());
      EXPECT_EQ(meta.value("RequestId", ""), a.Header("x-amzn-RequestId"));
      EXPECT_EQ(meta.value("HTTPStatusCode", 0), a.status);
      out.push_back(parsed[i]);
    }
    return out;
  }

  Json Parse(const std::string& service, const std::string& op,
             const Answer& a) {
    return ParseAll({{service, op, a}})[0];
  }

  // Declared before the client, so the client is destroyed first and does not outlive the server
  // it talks to.
  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<httplib::Client> cli_;
};

class CloudParseTest : public CloudTest {
 protected:
  // A skip leaves just this function, so a derived SetUp that calls it has to look at IsSkipped
  // before it goes on to start a sandbox.
  void SetUp() override {
    if (!HaveBotocore()) OX_MISSING_PEER("python3-botocore is not installed");
  }
};

// Looks up one cluster in three ways and lists clusters with and without a filter. Answers 0 to 2
// are the lookups, 3 is the full list and 4 the filtered one; the checks below rely on these
// positions.
TEST_F(CloudParseTest, ClusterByIdOrArnParsesIntoTheClusterRecord) {
  CloudOptions o = Unchecked();
  const std::string arn =
      AddClusterSeed(o, "sample-cluster", 3, {{"env", "prod"}});
  AddClusterSeed(o, "other", 1);
  // This cluster differs in two ways: its engine must drop out under the "docdb" filter, and its
  // omitted fields must be missing from the XML.
  DocdbCluster bare;
  bare.identifier = "bare";
  bare.engine = "aurora-postgresql";
  bare.omit = {"Port", "ClusterCreateTime", "DBClusterMembers"};
  o.clusters.push_back(bare);
  Start(o);

  std::vector<Parsed> answers;
  // Name, ARN and a name in other letter case must all find the same cluster, so the expectations
  // below are shared by the three.
  for (const std::string& id :
       {std::string("sample-cluster"), arn, std::string("SAMPLE-Cluster")}) {
    answers.push_back(
        {"docdb", "DescribeDBClusters",
         Query("DescribeDBClusters", {{"DBClusterIdentifier", id}})});
  }
  // Without an identifier every cluster comes back, other engines too,
  // unless filtered.
  answers.push_back(
      {"docdb", "DescribeDBClusters", Query("DescribeDBClusters", {})});
  answers.push_back({"docdb", "DescribeDBClusters",
                     Query("DescribeDBClusters",
                           {{"Filters.Filter.1.Name", "engine"},
                            {"Filters.Filter.1.Values.Value.1", "docdb"}})});
  // Checked before parsing, so that a refusal shows its raw body here instead of turning up later
  // as missing keys.
  for (const Parsed& a : answers)
    ASSERT_EQ(a.answer.status, 200) << a.answer.body;
  EXPECT_THAT(answers[0].answer.body,
              HasSubstr("<DescribeDBClustersResponse xmlns=\"http://"
                        "rds.amazonaws.com/doc/2014-10-31/\">"));
  const std::vector<Json> parsed = ParseAll(answers);

  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const Json& p = parsed[n];
    ASSERT_EQ(p["DBClusters"].size(), 1u) << p.dump();
    const Json& c = p["DBClusters"][0];
    EXPECT_FALSE(p.contains("Marker"));
    EXPECT_EQ(c["DBClusterIdentifier"], "sample-cluster");
    EXPECT_EQ(c["DBClusterArn"], arn);
    EXPECT_EQ(c["Status"], "available");
    EXPECT_EQ(c["Engine"], "docdb");
    EXPECT_EQ(c["Port"], 27017);
    EXPECT_EQ(c["MultiAZ"], true);
    EXPECT_EQ(c["DeletionProtection"], false);
    EXPECT_EQ(c["BackupRetentionPeriod"], 1);
    // The parser prints times with microseconds and an offset, so a time ending in ".012" seconds
    // comes out as "45.012000+00:00".
    EXPECT_EQ(c["ClusterCreateTime"], "2024-02-27T18:22:45.012000+00:00");
    EXPECT_EQ(c["LatestRestorableTime"], "2024-03-04T09:41:07.611000+00:00");
    EXPECT_THAT(c["Endpoint"].get<std::string>(),
                ::testing::StartsWith("sample-cluster.cluster-"));
    EXPECT_THAT(c["ReaderEndpoint"].get<std::string>(),
                ::testing::StartsWith("sample-cluster.cluster-ro-"));
    ASSERT_EQ(c["DBClusterMembers"].size(), 3u);
    EXPECT_EQ(c["DBClusterMembers"][0]["DBInstanceIdentifier"],
              "sample-cluster-1");
    // The first seeded member is expected to be the writer and the second a reader.
    EXPECT_EQ(c["DBClusterMembers"][0]["IsClusterWriter"], true);
    EXPECT_EQ(c["DBClusterMembers"][1]["IsClusterWriter"], false);
    EXPECT_EQ(c["EnabledCloudwatchLogsExports"], Json({"audit", "profiler"}));
  }
  // Omitted elements are absent, not empty.
  ASSERT_EQ(parsed[3]["DBClusters"].size(), 3u);
  // Seeded last but expected first: the list comes back ordered by identifier, "bare" before
  // "other" before "sample-cluster".
  const Json& b = parsed[3]["DBClusters"][0];
  EXPECT_EQ(b["DBClusterIdentifier"], "bare");
  EXPECT_FALSE(b.contains("Port"));
  EXPECT_FALSE(b.contains("ClusterCreateTime"));
  EXPECT_FALSE(b.contains("DBClusterMembers"));
  // Three clusters less the one with the other engine.
  EXPECT_EQ(parsed[4]["DBClusters"].size(), 2u);
}

// The Marker of an answer, read plainly; botocore reads it too below.
std::optional<std::string> MarkerOf(const std::string& xml) {
  const size_t at = xml.find("<Marker>");
  if (at == std::string::npos) return std::nullopt;
  // Skips the eight characters of "<Marker>" to reach the text behind the tag.
  const size_t from = at + 8;
  // The text is cut out without decoding XML entities. It can be sent back and compared with
  // botocore's reading as long as a marker holds no character that XML escapes.
  return xml.substr(from, xml.find("</Marker>", from) - from);
}

// Pages through the instances of one cluster, named first by identifier and then by ARN. The
// cluster has 23 seeded instances and one added later, 24 in all, so with MaxRecords at 20 each
// listing takes one page of 20 and one of 4.
TEST_F(CloudParseTest, InstancesComeInPagesFollowingTheMarker) {
  CloudOptions o = Unchecked();
  const std::string arn = AddClusterSeed(o, "big", 23);
  AddClusterSeed(o, "small", 2);
  Start(o);
  // Added while the sandbox runs, so the listing must show live state and not just the seeds. It
  // has no endpoint, as the omit list asks.
  sb_->Cloud().PutInstance({.identifier = "big-creating",
                            .cluster = "big",
                            .status = "creating",
                            .omit = {"Endpoint"}});

  std::vector<Parsed> answers;
  for (const std::string& cluster : {std::string("big"), arn}) {
    // Starts empty for each cluster, so that a marker from one listing is not sent with the next.
    std::optional<std::string> marker;
    do {
      Fields f = {{"Filters.Filter.1.Name", "db-cluster-id"},
                  {"Filters.Filter.1.Values.Value.1", cluster},
                  {"MaxRecords", "20"}};
      if (marker) f.push_back({"Marker", *marker});
      answers.push_back(
          {"docdb", "DescribeDBInstances", Query("DescribeDBInstances", f)});
      ASSERT_EQ(answers.back().answer.status, 200)
          << answers.back().answer.body;
      // The marker drives the loop: its absence ends the listing. The limit of 10 answers stops a
      // server that hands out markers without end, and the count checked below then fails.
      marker = MarkerOf(answers.back().answer.body);
    } while (marker && answers.size() < 10);
  }
  // One instance by its identifier.
  answers.push_back(
      {"docdb", "DescribeDBInstances",
       Query("DescribeDBInstances", {{"DBInstanceIdentifier", "small-2"}})});
  ASSERT_EQ(answers.size(), 5u);  // two pages for each way to name it
  const std::vector<Json> parsed = ParseAll(answers);

  // The positions of the first page of each listing: answers 0 and 1 belong to the identifier, 2
  // and 3 to the ARN.
  for (size_t first : {0, 2}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(parsed[first]["Marker"], MarkerOf(answers[first].answer.body));
    EXPECT_FALSE(parsed[first + 1].contains("Marker"));
    EXPECT_EQ(parsed[first]["DBInstances"].size(), 20u);
    EXPECT_EQ(parsed[first + 1]["DBInstances"].size(), 4u);
    // Collects the identifiers of both pages. Page sizes of 20 and 4 alone would not show an
    // instance that was repeated while another was lost; 24 distinct names do.
    std::set<std::string> ids;
    for (const Json& page : {parsed[first], parsed[first + 1]}) {
      for (const Json& i : page["DBInstances"]) {
        ids.insert(i["DBInstanceIdentifier"].get<std::string>());
        EXPECT_EQ(i["DBClusterIdentifier"], "big");
        // The instance still being created has no endpoint and was given no creation time here, so
        // it skips the checks that follow.
        if (i["DBInstanceStatus"] == "creating") {
          EXPECT_FALSE(i.contains("Endpoint"));
          continue;
        }
        EXPECT_EQ(i["Endpoint"]["Port"], 27017);
        EXPECT_EQ(i["Endpoint"]["Address"].get<std::string>().substr(0, 4),
                  "big-");
        EXPECT_EQ(i["InstanceCreateTime"], "2024-02-27T18:31:05+00:00");
        EXPECT_THAT(
            i["DBInstanceArn"].get<std::string>(),
            HasSubstr(":db:" + i["DBInstanceIdentifier"].get<std::string>()));
      }
    }
    EXPECT_EQ(ids.size(), 24u);
  }
  ASSERT_EQ(parsed[4]["DBInstances"].size(), 1u);
  EXPECT_EQ(parsed[4]["DBInstances"][0]["AvailabilityZone"], "us-east-1b");
}

// Covers the tag values that are easy to lose: "&" and "<" must be escaped in the XML and come
// back unchanged, and an empty value must stay a tag. A cluster without tags must give an empty
// list, not a missing one.
TEST_F(CloudParseTest, TagsOfAClusterAndOfAnUntaggedOne) {
  CloudOptions o = Unchecked();
  const std::string tagged = AddClusterSeed(o, "tagged", 1,
                                            {{"environment", "production"},
                                             {"team", "payments & <billing>"},
                                             {"empty-value", ""}});
  const std::string untagged = AddClusterSeed(o, "untagged", 0);
  Start(o);

  const auto parsed =
      ParseAll({{"docdb", "ListTagsForResource",
                 Query("ListTagsForResource", {{"ResourceName", tagged}})},
                {"docdb", "ListTagsForResource",
                 Query("ListTagsForResource", {{"ResourceName", untagged}})}});
  EXPECT_EQ(parsed[0]["TagList"], Json::parse(R"([
      {"Key": "environment", "Value": "production"},
      {"Key": "team", "Value": "payments & <billing>"},
      {"Key": "empty-value", "Value": ""}])"));
  EXPECT_EQ(parsed[1]["TagList"], Json::array());
}

// Sends a table of requests that must fail and checks status, content type, code, type and message
// of each answer. Two faults are armed beforehand, each good for one matching request.
TEST_F(CloudParseTest, QueryErrorsParseWithCodeTypeAndMessage) {
  CloudOptions o = Unchecked();
  const std::string arn = AddClusterSeed(o, "c1", 1);
  Start(o);
  sb_->Cloud().AddFault({.operation = "ListTagsForResource",
                         .status = 400,
                         .code = "Throttling",
                         .message = "Rate exceeded",
                         .times = 1});
  sb_->Cloud().AddFault({.operation = "DescribeDBClusters",
                         .status = 503,
                         .code = "ServiceUnavailable",
                         .message = "Service unavailable",
                         .times = 1});

  struct Case {
    std::string op;
    Fields fields;
    int status;
    std::string code;
    std::string message_part;
    // Cases leave this out unless they test the version itself, so one row can ask for an
    // operation under a version that does not have it.
    std::string version = "2014-10-31";
  };
  // The order matters: the first two rows would succeed on their own and fail because they use up
  // the two faults. Later rows for the same operations then reach the normal checks.
  const Case cases[] = {
      {"ListTagsForResource",
       {{"ResourceName", arn}},
       400,
       "Throttling",
       "Rate exceeded"},
      {"DescribeDBClusters", {}, 503, "ServiceUnavailable", "unavailable"},
      {"DescribeDBClusters",
       {{"DBClusterIdentifier", "no-such-cluster"}},
       404,
       "DBClusterNotFoundFault",
       "DBCluster no-such-cluster not found."},
      {"DescribeDBInstances",
       {{"DBInstanceIdentifier", "nope"}},
       404,
       "DBInstanceNotFound",
       "DBInstance nope not found."},
      {"ListTagsForResource",
       {{"ResourceName", arn + "x"}},
       404,
       "DBClusterNotFoundFault",
       "not found"},
      {"ListTagsForResource", {}, 400, "MissingParameter", "ResourceName"},
      {"DescribeDBInstances",
       {{"MaxRecords", "101"}},
       400,
       "InvalidParameterValue",
       "between 20 and 100"},
      {"DescribeDBInstances",
       {{"Marker", "bm90IGEgbWFya2Vy"}},
       400,
       "InvalidParameterValue",
       "marker"},
      {"DescribeDBInstances",
       {{"Filters.Filter.1.Name", "engine"},
        {"Filters.Filter.1.Values.Value.1", "docdb"}},
       400,
       "InvalidParameterValue",
       "engine"},
      // Items of a list spelt "member" as other protocols do: refused, not
      // silently taken as no filter.
      {"DescribeDBInstances",
       {{"Filters.member.1.Name", "db-cluster-id"},
        {"Filters.member.1.Values.member.1", "c1"}},
       400,
       "InvalidParameterValue",
       "Filters.member.1.Name"},
      {"DescribeDBClusters", {}, 400, "InvalidAction", "version", "2011-06-15"},
  };
  std::vector<Parsed> answers;
  for (const Case& c : cases) {
    // Built from Form and Signed directly because Query offers no way to set the version. The
    // answers keep the order of the cases, so one index serves both below.
    answers.push_back({"docdb", c.op,
                       Send(Signed("rds", Form(c.op, c.fields, c.version), "",
                                   std::nullopt))});
  }
  const std::vector<Json> parsed = ParseAll(answers);
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    const Answer& a = answers[n].answer;
    SCOPED_TRACE(c.code + " " + c.op);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "text/xml");
    EXPECT_EQ(parsed[n]["Error"]["Code"], c.code);
    // The fault type follows the status: 503 is the server's fault and reads "Receiver", 400 and
    // 404 are the caller's and read "Sender".
    EXPECT_EQ(parsed[n]["Error"]["Type"],
              c.status >= 500 ? "Receiver" : "Sender");
    EXPECT_THAT(parsed[n]["Error"].value("Message", ""),
                HasSubstr(c.message_part));
  }
  // The faults were used up.
  EXPECT_EQ(Query("ListTagsForResource", {{"ResourceName", arn}}).status, 200);
}

class SsmTest : public CloudParseTest {
 protected:
  void SetUp() override {
    CloudParseTest::SetUp();
    // The base SetUp may have marked the test as skipped, and that does not end this function.
    if (IsSkipped()) return;
    CloudOptions o = Unchecked();
    // Chosen so that each listing rule shows: three direct children of "/app", one parameter a
    // level deeper, one that shares the prefix "/app" without being in the folder, and one
    // elsewhere.
    o.parameters = {
        {.name = "/app/a", .value = "1"},
        {.name = "/app/b", .value = "x,y", .type = "StringList", .version = 4},
        {.name = "/app/c", .value = "s3cret", .type = "SecureString"},
        {.name = "/app/sub/d", .value = "deep"},
        {.name = "/apple", .value = "not in /app"},
        {.name = "/other/e", .value = "other"},
    };
    Start(o);
  }

  // What one listing gave over all its pages. The map merges parameters by name, so a size check
  // counts distinct names.
  struct Listing {
    std::map<std::string, Json> params;  // by name, as botocore read them
    size_t pages = 0;
  };

  // Every page of each listing, following NextToken; parsed in one go.
  std::vector<Listing> ReadAll(const std::vector<Json>& inputs) {
    std::vector<Parsed> answers;
    // Remembers for each answer which input it came from. The pages of all listings lie in one
    // flat vector for the single parser run and are sorted back through this afterwards.
    std::vector<size_t> owner;
    for (size_t n = 0; n < inputs.size(); ++n) {
      // A copy, because the loop below writes the next token into it.
      Json input = inputs[n];
      // Ten pages are the limit, so a token that keeps coming cannot hang the test.
      for (int page = 0; page < 10; ++page) {
        answers.push_back({"ssm", "GetParametersByPath", Ssm(input)});
        owner.push_back(n);
        const Answer& a = answers.back().answer;
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.Header("Content-Type"), kJsonType);
        const Json body = Json::parse(a.body, nullptr, false);
        // Also ends the loop for a body that is no JSON: a discarded value contains no key.
        if (!body.contains("NextToken")) break;
        input["NextToken"] = body["NextToken"];
      }
    }
    const std::vector<Json> parsed = ParseAll(answers);
    std::vector<Listing> out(inputs.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
      ++out[owner[i]].pages;
      // A page without a parameter list still counts as a page but adds nothing.
      for (const Json& p : parsed[i].value("Parameters", Json::array())) {
        out[owner[i]].params[p["Name"]] = p;
      }
    }
    return out;
  }
};

// Reads four listings: the folder with decryption in pages of two, the folder with a trailing
// slash, the folder with recursion, and a folder that does not exist.
TEST_F(SsmTest, PagesOfDirectChildrenDecryptedOnRequest) {
  const auto listings =
      ReadAll({{{"Path", "/app"}, {"WithDecryption", true}, {"MaxResults", 2}},
               {{"Path", "/app/"}},
               {{"Path", "/app"}, {"Recursive", true}},
               {{"Path", "/none"}}});
  // A copy that is not const, because a map's index operator is not available on a const one.
  auto params = listings[0].params;
  // Three direct children at two per page make two pages.
  EXPECT_EQ(listings[0].pages, 2u);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params["/app/a"]["Value"], "1");
  EXPECT_EQ(params["/app/a"]["Type"], "String");
  EXPECT_EQ(params["/app/a"]["Version"], 1);
  // The same moment as the number 1709543210.123 in the raw body checked at the end: botocore
  // turns seconds since 1970 into a date.
  EXPECT_EQ(params["/app/a"]["LastModifiedDate"],
            "2024-03-04T09:06:50.123000+00:00");
  EXPECT_EQ(params["/app/a"]["ARN"],
            "arn:aws:ssm:us-east-1:123456789012:parameter/app/a");
  EXPECT_EQ(params["/app/b"]["Value"], "x,y");
  EXPECT_EQ(params["/app/b"]["Version"], 4);
  EXPECT_EQ(params["/app/c"]["Value"], "s3cret");
  EXPECT_EQ(params["/app/c"]["Type"], "SecureString");

  // A trailing "/" names the same folder; without decryption a SecureString
  // is not its plain text; recursion reaches deeper levels.
  params = listings[1].params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params["/app/a"]["Value"], "1");
  EXPECT_THAT(params["/app/c"]["Value"].get<std::string>(),
              ::testing::Not(HasSubstr("s3cret")));
  params = listings[2].params;
  // The three direct children and "/app/sub/d". "/apple" stays out even with recursion, so the
  // folder must match on a whole path part.
  EXPECT_EQ(params.size(), 4u);
  EXPECT_TRUE(params.contains("/app/sub/d"));
  EXPECT_TRUE(listings[3].params.empty());
  // An unknown folder is an empty listing of one page, not an error.
  EXPECT_EQ(listings[3].pages, 1u);

  // The wire form of the time stamp is the service's exponent form.
  EXPECT_THAT(Ssm({{"Path", "/app"}}).body,
              HasSubstr("\"LastModifiedDate\":1.709543210123E9"));
}

TEST_F(SsmTest, EmptyFirstPageStillLeadsToEveryParameter) {
  // SetUp has already started a sandbox with other options; it is stopped before Start puts a new
  // one in its place.
  sb_->Stop();
  CloudOptions o = Unchecked();
  o.ssm_empty_first_page = true;
  o.ssm_page_size = 1;
  o.parameters = {{.name = "/p/x", .value = "1"},
                  {.name = "/p/y", .value = "2"}};
  Start(o);
  // The first page has an empty list and yet a token, so a client must go by the token and not by
  // the number of parameters it got.
  const Json first = Json::parse(Ssm({{"Path", "/p"}}).body);
  EXPECT_EQ(first["Parameters"], Json::array());
  EXPECT_TRUE(first.contains("NextToken"));
  const auto listing = ReadAll({{{"Path", "/p"}}})[0];
  EXPECT_EQ(listing.params.size(), 2u);
  // One empty page, then two parameters at one per page.
  EXPECT_EQ(listing.pages, 3u);
}

// Sends requests that must fail and checks the error code and message botocore reads. The fault
// gives no status or message, so the 400 and "Rate exceeded" expected below come from the defaults
// for faults.
TEST_F(SsmTest, ErrorsParseWithTheirType) {
  sb_->Cloud().AddFault({.operation = "GetParametersByPath",
                         .code = "ThrottlingException",
                         .times = 1});
  struct Case {
    Json input;
    std::string op;
    std::string code;
    std::string message_part;
  };
  // The first row is a valid request that uses up the fault, so it has to stay first; the same
  // path in a later row would otherwise meet the fault instead of its own check.
  const Case cases[] = {
      {{{"Path", "/app"}},
       "GetParametersByPath",
       "ThrottlingException",
       "Rate exceeded"},
      {{{"Path", "/app"}, {"NextToken", "bogus"}},
       "GetParametersByPath",
       "InvalidNextToken",
       "token"},
      // A well-formed token of another folder ("1|n|/other") is not valid
      // here either.
      {{{"Path", "/app"}, {"NextToken", "MXxufC9vdGhlcg=="}},
       "GetParametersByPath",
       "InvalidNextToken",
       "token"},
      {{{"Path", "/app"}, {"MaxResults", 11}},
       "GetParametersByPath",
       "ValidationException",
       "less than or equal to 10"},
      {{{"Path", "/app"}, {"MaxResults", 0}},
       "GetParametersByPath",
       "ValidationException",
       "greater than or equal to 1"},
      {{{"Recursive", true}},
       "GetParametersByPath",
       "ValidationException",
       "'path'"},
      {{{"Path", "app"}},
       "GetParametersByPath",
       "ValidationException",
       "forward slash"},
      {{{"Path", "/app"}, {"Recursive", "yes"}},
       "GetParametersByPath",
       "SerializationException",
       "Recursive"},
      {{{"Name", "/app/a"}}, "GetParameter", "UnknownOperationException", ""},
  };
  std::vector<Parsed> answers;
  for (const Case& c : cases) {
    answers.push_back(
        {"ssm", "GetParametersByPath", Ssm(c.input, std::nullopt, c.op)});
  }
  // Sent by hand because the Ssm helper dumps a Json value and so cannot produce a body cut off in
  // the middle. It has no row in the table and is checked as the last answer.
  answers.push_back(
      {"ssm", "GetParametersByPath",
       Send(Signed("ssm", "{\"Path\":", "AmazonSSM.GetParametersByPath", {}))});
  const std::vector<Json> parsed = ParseAll(answers);
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    const Answer& a = answers[n].answer;
    SCOPED_TRACE(c.code + " " + c.input.dump());
    // Every row expects 400, the unknown operation and the throttling included; the error code is
    // what tells them apart.
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(parsed[n]["Error"]["Code"], c.code) << a.body;
    EXPECT_THAT(parsed[n]["Error"].value("Message", ""),
                HasSubstr(c.message_part));
  }
  EXPECT_EQ(parsed.back()["Error"]["Code"], "SerializationException");
}

// Signature checks: what our signer signs and what botocore signs passes;
// each kind of bad signature gets the refusal the cloud answers with.
class SignatureTest : public CloudParseTest {
 protected:
  void SetUp() override {
    CloudParseTest::SetUp();
    if (IsSkipped()) return;
    // Starts from the plain options and not from Unchecked, so the signature checks stay on.
    CloudOptions o;
    o.credentials = {kKey, kTempKey};
    // Shares its secret with the good key, so its signature is correct and the past expiration is
    // what gets it refused.
    cloud::Credentials expired = kKey;
    expired.access_key_id = "ASIAEXPIRED";
    expired.session_token = "t";
    expired.expiration = std::chrono::system_clock::now() - 1min;
    o.credentials.push_back(expired);
    arn_ = AddClusterSeed(o, "c1", 1);
    o.parameters = {{.name = "/app/a", .value = "1"}};
    Start(o);
  }

  std::string arn_;
};

// Shows that the sandbox accepts two independent signers. First the project's own signer is used
// with a lasting and a temporary key, then botocore signs the same kinds of requests, so an error
// shared by our signer and the sandbox would not go unnoticed.
TEST_F(SignatureTest, GoodSignaturesFromOurSignerAndBotocorePass) {
  const std::string body =
      Form("DescribeDBClusters", {{"DBClusterIdentifier", arn_}});
  EXPECT_EQ(Send(Signed("rds", body, "", kKey)).status, 200);
  EXPECT_EQ(Send(Signed("rds", body, "", kTempKey)).status, 200);
  EXPECT_EQ(Ssm({{"Path", "/app"}}, kTempKey).status, 200);

  // The same requests signed by botocore itself.
  for (const auto& creds : {kKey, kTempKey}) {
    // JSON comes second in each round and the temporary key in the second round, so the last
    // request sent is the "ssm" one with the temporary key. The call log is checked against that
    // below.
    for (const bool json : {false, true}) {
      SCOPED_TRACE(creds.access_key_id + (json ? " ssm" : " docdb"));
      testsupport::TempDir dir;
      // The same bytes are written to the file for signing and sent as the body; a difference of
      // one space would break the signature.
      const std::string payload =
          json ? std::string(R"({"Path": "/app", "WithDecryption": true})")
               : body;
      testsupport::WriteFile(dir / "body", payload);
      Json headers = {{"Content-Type", json ? kJsonType : kQueryType}};
      if (json) headers["X-Amz-Target"] = "AmazonSSM.GetParametersByPath";
      const Json key = {{"AccessKeyId", creds.access_key_id},
                        {"SecretAccessKey", creds.secret_access_key},
                        {"SessionToken", creds.session_token}};
      const auto r = testsupport::RunProgram(
          kPython,
          {OX_BOTOCORE_SIGN, json ? "ssm" : "rds", "us-east-1",
           sb_->CloudUrl() + "/", dir / "body", headers.dump(), key.dump()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const Json signed_headers = Json::parse(r.out);
      // The script prints the headers to send, signature included, and they go out as printed.
      httplib::Headers h;
      for (const auto& [k, v] : signed_headers.items()) {
        h.emplace(k, v.get<std::string>());
      }
      const Answer a = Send(payload, h);
      EXPECT_EQ(a.status, 200) << a.body;
    }
  }
  const auto calls = sb_->Cloud().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().service, "ssm");
  EXPECT_EQ(calls.back().region, "us-east-1");
  EXPECT_EQ(calls.back().access_key_id, kTempKey.access_key_id);
  EXPECT_TRUE(calls.back().session_token);
}

// Sends each kind of bad signature twice, once as a Query request and once as JSON, since the two
// protocols report the same refusal with different codes and statuses.
TEST_F(SignatureTest, BadSignaturesAreRefusedInTheCloudsShape) {
  const std::string body =
      Form("DescribeDBClusters", {{"DBClusterIdentifier", "c1"}});
  cloud::Credentials wrong_secret = kKey;
  wrong_secret.secret_access_key += "x";
  cloud::Credentials unknown = kKey;
  unknown.access_key_id = "AKIDUNKNOWN";
  // The key and its secret are right but the session token is missing, which must be refused like
  // an unknown key.
  cloud::Credentials no_token = kTempKey;
  no_token.session_token.clear();
  cloud::Credentials expired = kKey;
  // Must match the expired key that SetUp registers, id and token alike, or the refusal would be
  // for an unknown key.
  expired.access_key_id = "ASIAEXPIRED";
  expired.session_token = "t";

  struct Case {
    std::string name;
    // Builds the request when it is called, in the protocol asked for, so one row serves both.
    std::function<net::Request(bool json)> make;
    // There is no such field for JSON because those refusals are all expected to be 400.
    int query_status;
    std::string query_code;
    std::string json_code;
    std::string message_part;
  };
  auto signed_with = [&](const cloud::Credentials& c,
                         std::chrono::system_clock::time_point when =
                             std::chrono::system_clock::now()) {
    // The key and the time are copied because they are parameters of the outer function, which has
    // returned by the time the inner one runs. The body is held by reference and lives as long as
    // the test.
    return [&, c, when](bool json) {
      return json ? Signed("ssm", R"({"Path":"/app"})",
                           "AmazonSSM.GetParametersByPath", c, when)
                  : Signed("rds", body, "", c, when);
    };
  };
  auto unsigned_request = [&](bool json) {
    return json ? Signed("ssm", R"({"Path":"/app"})",
                         "AmazonSSM.GetParametersByPath", std::nullopt)
                : Signed("rds", body, "", std::nullopt);
  };
  // Signed with the right key for a region and service of the caller's
  // choosing (the Query and the JSON request name their own service).
  auto signed_for = [&](std::string region, std::string query_service,
                        std::string json_service) {
    return [&, region, query_service, json_service](bool json) {
      // Starts from an unsigned request because Signed fixes the region to us-east-1 and ties the
      // service to the request.
      net::Request r = unsigned_request(json);
      cloud::SignV4(r, kKey,
                    {.region = region,
                     .service = json ? json_service : query_service,
                     .time = std::chrono::system_clock::now()});
      return r;
    };
  };
  // Each row spoils one thing and leaves the rest correct, so the expected code can be traced to
  // that one cause.
  const Case cases[] = {
      {"wrong secret", signed_with(wrong_secret), 403, "SignatureDoesNotMatch",
       "InvalidSignatureException", "signature we calculated"},
      {"unknown key", signed_with(unknown), 403, "InvalidClientTokenId",
       "UnrecognizedClientException", "security token"},
      {"token left out", signed_with(no_token), 403, "InvalidClientTokenId",
       "UnrecognizedClientException", "security token"},
      {"expired", signed_with(expired), 403, "ExpiredToken",
       "ExpiredTokenException", "expired"},
      {"signed an hour ago",
       signed_with(kKey, std::chrono::system_clock::now() - 1h), 403,
       "SignatureDoesNotMatch", "InvalidSignatureException",
       "Signature expired"},
      {"body changed after signing",
       [&](bool json) {
         net::Request r = signed_with(kKey)(json);
         // Both additions leave a body that still parses: a trailing space after the JSON, one
         // more field in the form. The refusal therefore comes from the signature and not from the
         // parser.
         r.body = *r.body + (json ? " " : "&x=1");
         return r;
       },
       403, "SignatureDoesNotMatch", "InvalidSignatureException",
       "signature we calculated"},
      {"wrong signing name", signed_for("us-east-1", "docdb", "ssm-x"), 403,
       "SignatureDoesNotMatch", "InvalidSignatureException",
       "scoped to correct service"},
      // The sandbox plays us-east-1: a client that signs for another
      // region reached the wrong endpoint.
      {"wrong region", signed_for("eu-west-1", "rds", "ssm"), 403,
       "SignatureDoesNotMatch", "InvalidSignatureException",
       "Credential should be scoped to a valid region, not 'eu-west-1'"},
      {"unsigned", unsigned_request, 403, "MissingAuthenticationToken",
       "MissingAuthenticationTokenException", "Authentication Token"},
  };
  std::vector<Parsed> answers;
  for (const Case& c : cases) {
    // Two answers per case, Query first. In the loop below n / 2 gives the case and an odd n means
    // JSON: answer 5 is the JSON form of case 2.
    answers.push_back({"docdb", "DescribeDBClusters", Send(c.make(false))});
    answers.push_back({"ssm", "GetParametersByPath", Send(c.make(true))});
  }
  const std::vector<Json> parsed = ParseAll(answers);
  for (size_t n = 0; n < answers.size(); ++n) {
    const Case& c = cases[n / 2];
    const bool json = n % 2 == 1;
    const Answer& a = answers[n].answer;
    SCOPED_TRACE(c.name + (json ? " (ssm)" : " (docdb)"));
    EXPECT_EQ(a.status, json ? 400 : c.query_status) << a.body;
    EXPECT_EQ(parsed[n]["Error"]["Code"], json ? c.json_code : c.query_code)
        << a.body;
    EXPECT_THAT(parsed[n]["Error"].value("Message", ""),
                HasSubstr(c.message_part));
    // Secrets never show in an answer.
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr(kKey.secret_access_key)));
  }
  // The one documented prefixed type arrives with its prefix.
  EXPECT_THAT(Send(signed_with(unknown)(true)).body,
              HasSubstr("\"com.amazon.coral.service#"
                        "UnrecognizedClientException\""));
}

// Obtains credentials from the token service and then uses them, so it covers both the answer's
// shape and the key table that later requests are checked against.
TEST_F(SignatureTest, StsIssuesCredentialsTheCloudThenAccepts) {
  auto sts = [&](const std::string& op, const Fields& fields,
                 const std::optional<cloud::Credentials>& creds) {
    return Parsed{
        "sts", op,
        Send(Signed("sts", Form(op, fields, "2011-06-15"), "", creds))};
  };
  // Taken before the requests are sent, because the expiry can just be bounded from both sides:
  // the exact moment of issue is not known here.
  const auto before = std::chrono::system_clock::now();
  const auto parsed = ParseAll({
      sts("AssumeRole",
          {{"RoleArn", "arn:aws:iam::123456789012:role/reader"},
           {"RoleSessionName", "agent"},
           {"DurationSeconds", "900"}},
          kKey),
      // The web-identity exchange goes unsigned.
      sts("AssumeRoleWithWebIdentity",
          {{"RoleArn", "arn:aws:iam::123456789012:role/web"},
           {"RoleSessionName", "s"},
           {"WebIdentityToken", "eyJ.token"}},
          std::nullopt),
      // A role ARN that is none is refused in STS's shape.
      sts("AssumeRole", {{"RoleArn", "not-an-arn"}, {"RoleSessionName", "s"}},
          kKey),
  });
  const Json& c = parsed[0]["Credentials"];
  EXPECT_THAT(c.value("AccessKeyId", ""), ::testing::StartsWith("ASIA"));
  EXPECT_EQ(parsed[0]["AssumedRoleUser"]["Arn"],
            "arn:aws:sts::123456789012:assumed-role/reader/agent");
  // botocore prints the time with the offset "+00:00", which ParseIsoTime does not take. The first
  // 19 characters are the date and time up to the seconds, and the "Z" puts the zone back.
  const auto expires =
      ParseIsoTime(c.value("Expiration", "").substr(0, 19) + "Z");
  ASSERT_TRUE(expires);
  // 900 s after the call, which took place between `before` and now (the
  // answer gives whole seconds).
  EXPECT_GE(*expires, before + 899s);
  EXPECT_LE(*expires, std::chrono::system_clock::now() + 900s);
  EXPECT_EQ(parsed[1]["Provider"], "sandbox.identity.provider");
  EXPECT_FALSE(parsed[1]["Credentials"].value("SessionToken", "").empty());
  EXPECT_EQ(parsed[2]["Error"]["Code"], "ValidationError");

  // The issued credentials sign for the cloud from now on.
  const cloud::Credentials issued =
      Key(c["AccessKeyId"], c["SecretAccessKey"], c["SessionToken"]);
  EXPECT_EQ(Query("DescribeDBClusters", {}, issued).status, 200);
  // Two for three requests: the refused one issued nothing.
  EXPECT_EQ(sb_->Cloud().IssuedCredentials().size(), 2u);
}

// Uses the sandbox's general faults, which match on a path, for cloud requests that are all posted
// to "/". For matching, an operation has a path of the form "/cloud/docdb/DescribeDBInstances".
TEST_F(CloudTest, GenericFaultsMatchTheCloudOperation) {
  CloudOptions o = Unchecked();
  AddClusterSeed(o, "c1", 1);
  Start(o);
  ASSERT_TRUE(sb_->AddFault({.path = "/cloud/docdb/DescribeDBInstances",
                             .status = 502,
                             .body = "<html>bad gateway</html>",
                             .content_type = "text/html",
                             .times = 1}));
  // Another operation of the same service neither meets the fault nor uses it up, so the next line
  // still gets it.
  EXPECT_EQ(Query("DescribeDBClusters", {}).status, 200);
  EXPECT_EQ(Query("DescribeDBInstances", {}).status, 502);
  EXPECT_EQ(Query("DescribeDBInstances", {}).status, 200);
  // With the regex flag one fault covers any operation of the service.
  ASSERT_TRUE(sb_->AddFault(
      {.path = "/cloud/ssm/.*", .regex = true, .status = 500, .times = 1}));
  EXPECT_EQ(Ssm({{"Path", "/a"}}).status, 500);
  EXPECT_EQ(Ssm({{"Path", "/a"}}).status, 200);
}

// Faults that answer in the cloud's shape but misbehave: a filter ignored
// (another cluster's instance in the answer), pages without end.
TEST_F(CloudTest, QuirkyFaultsAnswerButMisbehave) {
  CloudOptions o = Unchecked();
  AddClusterSeed(o, "c1", 1);
  AddClusterSeed(o, "c2", 1);
  o.parameters = {{.name = "/p/x", .value = "1"}};
  Start(o);
  const Fields c1 = {{"Filters.Filter.1.Name", "db-cluster-id"},
                     {"Filters.Filter.1.Values.Value.1", "c1"}};
  // Made from JSON here and from a struct further down, so both ways to describe a quirk are used.
  auto fault = CloudFaultFromJson({{"operation", "DescribeDBInstances"},
                                   {"quirk", "ignore-filters"},
                                   {"times", 1}});
  ASSERT_TRUE(fault) << fault.error().Message();
  EXPECT_EQ(CloudFaultToJson(*fault)["quirk"], "ignore-filters");
  sb_->Cloud().AddFault(*fault);
  // The request filters for c1, so an instance of c2 in the answer proves that the filter was
  // ignored. The second request shows the fault gone after one use.
  EXPECT_THAT(Query("DescribeDBInstances", c1).body,
              HasSubstr("<DBInstanceIdentifier>c2-1<"));
  EXPECT_THAT(Query("DescribeDBInstances", c1).body,
              ::testing::Not(HasSubstr("c2-1")));

  sb_->Cloud().AddFault({.operation = "DescribeDBInstances",
                         .times = 3,
                         .quirk = CloudFault::Quirk::kEndlessPages});
  std::set<std::string> markers;
  Fields f = c1;
  for (int i = 0; i < 3; ++i) {
    const Answer a = Query("DescribeDBInstances", f);
    ASSERT_EQ(a.status, 200) << a.body;
    // The instance appears on the first page alone; the pages after it are empty but still carry a
    // marker.
    EXPECT_EQ(a.body.find("c1-1") != std::string::npos, i == 0);
    auto marker = MarkerOf(a.body);
    ASSERT_TRUE(marker);
    markers.insert(*marker);
    // Starts over from the filter so that a request carries one marker, the latest, and not a
    // growing list of them.
    f = c1;
    f.push_back({"Marker", *marker});
  }
  // Each page must give a new marker, so a client that watches for a repeated one would not notice
  // the loop.
  EXPECT_EQ(markers.size(), 3u);
  EXPECT_FALSE(MarkerOf(Query("DescribeDBInstances", c1).body));

  sb_->Cloud().AddFault({.operation = "GetParametersByPath",
                         .times = 1,
                         .quirk = CloudFault::Quirk::kEndlessPages});
  EXPECT_THAT(Ssm({{"Path", "/p"}}).body, HasSubstr("\"NextToken\""));
  EXPECT_THAT(Ssm({{"Path", "/p"}}).body,
              ::testing::Not(HasSubstr("NextToken")));
  // An unknown quirk is refused rather than read as none.
  EXPECT_FALSE(CloudFaultFromJson({{"quirk", "sometimes"}}));
}

// Drives the cloud through its control routes over HTTP, then checks the effect in three places:
// the C++ interface, the cloud's own answers and the state dump.
TEST_F(CloudTest, ControlRoutesSeedAndShowTheCloud) {
  Start(Unchecked());
  httplib::Client& c = *cli_;
  // Returns status and parsed body, or status 0 and a null value when no response came. The method
  // is a parameter so that the same helper can send a PUT.
  auto post = [&](const char* path, const Json& j,
                  const char* method = "POST") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = j.dump();
    req.set_header("Content-Type", "application/json");
    auto res = c.send(req);
    return res ? std::pair{res->status, Json::parse(res->body, nullptr, false)}
               : std::pair{0, Json()};
  };
  auto [status, added] = post("/_sandbox/cloud/clusters",
                              {{"DBClusterIdentifier", "c9"},
                               {"Status", "modifying"},
                               {"Tags", {{{"Key", "k"}, {"Value", "v"}}}}});
  ASSERT_EQ(status, 200);
  const std::string arn = added["arn"];
  EXPECT_EQ(arn, "arn:aws:rds:us-east-1:123456789012:cluster:c9");
  EXPECT_EQ(post("/_sandbox/cloud/instances", {{"DBInstanceIdentifier", "c9-a"},
                                               {"DBClusterIdentifier", "c9"},
                                               {"IsClusterWriter", true}})
                .first,
            200);
  // Refused because it does not name the instance.
  EXPECT_EQ(post("/_sandbox/cloud/instances", {{"Port", 1}}).first, 400);
  EXPECT_EQ(
      post("/_sandbox/cloud/parameters",
           Json::array(
               {{{"Name", "/a/x"}, {"Value", "1"}},
                {{"Name", "/a/y"}, {"Value", "2"}, {"Type", "SecureString"}}}))
          .first,
      200);
  EXPECT_EQ(post("/_sandbox/cloud/tags",
                 {{"ResourceName", arn},
                  {"Tags", {{{"Key", "k2"}, {"Value", "v2"}}}}},
                 "PUT")
                .first,
            200);
  EXPECT_EQ(post("/_sandbox/cloud/fault", {{"operation", "DescribeDBInstances"},
                                           {"code", "Throttling"},
                                           {"times", 1}})
                .first,
            200);

  // Asked for in capitals although it was added as "c9": identifiers are found without regard to
  // case.
  const auto cluster = sb_->Cloud().Cluster("C9");
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->status, "modifying");
  // The tag "k" from the creation is gone, so PUT replaces the whole set and does not add to it.
  EXPECT_EQ(cluster->tags, (std::vector<CloudTag>{{"k2", "v2"}}));
  // This request meets the fault armed above and uses it up. The fault was given without a status,
  // so 400 is the default.
  EXPECT_EQ(Query("DescribeDBInstances", {}).status, 400);
  EXPECT_THAT(Query("DescribeDBClusters", {}).body,
              HasSubstr("<DBInstanceIdentifier>c9-a</DBInstanceIdentifier>"));
  ASSERT_EQ(sb_->Cloud().Parameters().size(), 2u);
  EXPECT_EQ(sb_->Cloud().Parameters()[1].type, "SecureString");

  auto state = c.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  const Json s = Json::parse(state->body);
  EXPECT_EQ(s["cloud"]["clusters"][0]["DBClusterIdentifier"], "c9");
  // Just the two Query requests above count as calls; the control requests and the direct reads
  // through Cloud() leave no entry.
  EXPECT_EQ(s["cloud"]["calls"].size(), 2u);

  EXPECT_EQ(c.Delete("/_sandbox/cloud/instances/c9-a")->status, 200);
  // Deleting the same instance again reports that it is not there.
  EXPECT_EQ(c.Delete("/_sandbox/cloud/instances/c9-a")->status, 404);
  EXPECT_EQ(c.Delete("/_sandbox/cloud/parameters?name=/a/x")->status, 200);
  EXPECT_EQ(sb_->Cloud().Instances().size(), 0u);

  // Reset goes back to the seeds: none here.
  sb_->Reset();
  EXPECT_TRUE(sb_->Cloud().Clusters().empty());
  EXPECT_TRUE(sb_->Cloud().Calls().empty());
}

// Runs the sandbox as a program of its own, so it covers what the in-process tests do not: the
// flags, the shutdown on a signal and the exit codes.
TEST(CloudProgramTest, FlagsSeedTheCloudAndCheckKeys) {
  const int port = testsupport::FreePort();
  testsupport::Process p(
      OX_SANDBOX_PATH,
      {"--port=" + std::to_string(port), "--seed-cluster-host=9",
       "--cloud-cluster=demo", "--cloud-instances=3", "--cloud-tag", "env=prod",
       "--cloud-secure-param=/cfg/pass=pw", "--cloud-key",
       kKey.access_key_id + ":" + kKey.secret_access_key});
  httplib::Client cli("127.0.0.1", port);
  std::string state;
  // Asks until the program answers. Up to 200 tries with pauses of 25 ms leave it about five
  // seconds to start.
  for (int i = 0; i < 200 && state.empty(); ++i) {
    if (auto res = cli.Get("/_sandbox/state")) {
      state = res->body;
    } else {
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_FALSE(state.empty()) << p.ErrSoFar();
  const Json s = Json::parse(state);
  const Json& cloud = s["cloud"];
  ASSERT_EQ(cloud["clusters"].size(), 1u);
  EXPECT_EQ(cloud["clusters"][0]["Tags"],
            Json::parse(R"([{"Key": "env", "Value": "prod"}])"));
  EXPECT_EQ(cloud["instances"].size(), 3u);
  EXPECT_EQ(cloud["parameters"][0]["Type"], "SecureString");
  // The state lists the ids of the keys; the secret given with the flag is not part of this list.
  EXPECT_EQ(cloud["accessKeyIds"], Json({kKey.access_key_id}));
  // The seeded host 9 must point at the cluster made by the other flags, so its ARN ends in
  // "demo".
  auto creds = cli.Get("/v2/hosts/9/credentials?type=docdb");
  ASSERT_TRUE(creds);
  EXPECT_EQ(Json::parse(creds->body)["arn"],
            "arn:aws:rds:us-east-1:123456789012:cluster:demo");

  // Keys given: an unsigned request is refused.
  auto unsigned_answer =
      cli.Post("/", "Action=DescribeDBClusters&Version=2014-10-31", kQueryType);
  ASSERT_TRUE(unsigned_answer);
  EXPECT_EQ(unsigned_answer->status, 403);

  // The signal must lead to an orderly end with code 0 within ten seconds.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).exit_code, 0);
  // A number of instances without a cluster to put them in is a usage error: exit code 2 and a
  // message that names the missing flag.
  const auto bad =
      testsupport::RunProgram(OX_SANDBOX_PATH, {"--cloud-instances=2"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--cloud-cluster"));
}

TEST(CloudTimeTest, IsoTimesAndJsonRecordsRoundTrip) {
  // Printing must give back the exact text, so milliseconds appear when there are some and are
  // left out for whole seconds.
  for (const char* text : {"2024-02-27T18:22:45.012Z", "2024-02-27T18:31:05Z",
                           "1999-12-31T23:59:59.999Z"}) {
    auto t = ParseIsoTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(IsoTime(*t), text);
  }
  // Refused are an empty text, a date alone, month 13, a point without digits and an offset in
  // place of "Z".
  for (const char* bad :
       {"", "2024-02-27", "2024-13-01T00:00:00Z", "2024-02-27T18:22:45.Z",
        "2024-02-27T18:22:45+01:00"}) {
    EXPECT_FALSE(ParseIsoTime(bad)) << bad;
  }
  DocdbCluster c;
  c.identifier = "x";
  c.port = 1;
  // The port is set and omitted at once, so the round trip has to carry the omit list as well as
  // the fields.
  c.omit = {"Port"};
  c.tags = {{"a", "b"}};
  c.create_time = *ParseIsoTime("2020-01-02T03:04:05Z");
  auto back = ClusterFromJson(ClusterToJson(c));
  ASSERT_TRUE(back) << back.error().Message();
  // The records are compared through their JSON form, so a field that ClusterToJson leaves out
  // would not be noticed here.
  EXPECT_EQ(ClusterToJson(*back), ClusterToJson(c));
  // A cluster without an identifier, a port that is text and a parameter type that does not exist
  // are all refused, not replaced by defaults.
  EXPECT_FALSE(ClusterFromJson(Json{{"Port", 1}}));
  EXPECT_FALSE(
      ClusterFromJson(Json{{"DBClusterIdentifier", "x"}, {"Port", "p"}}));
  EXPECT_FALSE(ParameterFromJson(Json{{"Name", "/a"}, {"Type", "Secret"}}));
}

}  // namespace
}  // namespace ox::sandbox
