// The status page: what its data holds (secrets masked on the server) and
// what a real browser renders from it.
#include "sandbox/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "sandbox/demo.h"
#include "sandbox/sandbox.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Set as the service's token and sent by the fixture's client. The clients named anonymous in the
// tests go without it.
constexpr char kToken[] = "page-token";
// The tests search their output for the tail "sslkeydata", so a new value here must keep that tail
// or the checks would pass without testing anything.
constexpr char kSslKey[] = "-----BEGIN KEY-----sslkeydata";
// Only the page's script can put these into the DOM.
constexpr char kHostOne[] = "instance-host-one";
constexpr char kHostTwo[] = "instance-host-two";
// A name that must come out as text, never as markup.
constexpr char kMarkupName[] = "<b id=\"injected\">bold</b>";

// The demo scene after an agent's first rounds: two instance hosts
// registered through the API with the cluster's credentials, an event and
// a check-in.
class PageTest : public ::testing::Test {
 protected:
  // Order matters: the server must run before its port is known, the hosts are added before the
  // check-in that names host 1, and the request log is cleared last.
  void SetUp() override {
    Options opts = DemoOptions();
    opts.monitoring.token = kToken;
    sb_ = std::make_unique<Sandbox>(opts);
    auto port = sb_->Start();
    // A failed assertion returns from SetUp, so the port is not read below when there is none.
    ASSERT_TRUE(port) << port.error().Message();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    cli_->set_read_timeout(5, 0);
    cli_->set_bearer_token_auth(kToken);

    Json entries = Json::array();
    for (const char* name : {kHostOne, kHostTwo, kMarkupName}) {
      // Holds names from both groups: host, port and user are shown in clear, pass and sslKey must
      // come out masked.
      Json creds = {{"host", std::string(name) + ".example"},
                    {"port", "27017"},
                    {"user", kDemoUser},
                    {"pass", kDemoPassword},
                    {"sslKey", kSslKey}};
      entries.push_back({{"host",
                          {{"id", 0},
                           {"uuid", std::string("uuid-") + name},
                           {"name", name},
                           {"type", "docdb"},
                           {"cluster", kDemoClusterHost},
                           {"credentials", creds}}},
                         {"agents", Json::array()}});
    }
    Put("/v2/hosts?multi=true", Json{{"parent", 2}, {"data", entries}});
    // Sent oldest first, so the data test can tell a reversed list from one in arrival order.
    Post("/v2/events", {{"host", 1}, {"type", "older"}, {"start", 1}});
    Post("/v2/events", {{"host", 1}, {"type", "newer"}, {"start", 2}});
    // The extra braces around the task make a list with one object in it. The task has no event
    // field, which the page data then gives as null.
    Post("/v2/hosts/1/agents/ox-rivur-izodida/checkin",
         {{"pid", 77},
          {"version", "1.2.3"},
          {"tasks",
           {{{"name", "cluster-monitor"}, {"status", "ok"}, {"ts", 3}}}}});
    // Drops the requests made above, so that a test can expect an empty log after looking at the
    // page.
    sb_->ClearRequests();
  }

  // A failed assertion leaves only this helper, not the function that called it, though the test
  // is still marked as failed.
  void Put(const std::string& path, const Json& body) {
    // The result tests false when no response came at all, so that is checked before the status is
    // read.
    auto res = cli_->Put(path, body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }
  // The body is dumped as JSON, so a plain string argument goes out as a quoted JSON string, as
  // the profile uploads use it.
  void Post(const std::string& path, const Json& body) {
    auto res = cli_->Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }

  // Declared before the client, so that the client is destroyed first, while the server still
  // exists.
  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST(ShowsCredentialTest, OnlyNamesKnownToHoldNoSecretAreShown) {
  // "Host" is there to pin down that the comparison heeds case.
  struct Case {
    const char* name;
    bool shown;
  } cases[] = {
      {"host", true},    {"port", true},       {"user", true},
      {"arn", true},     {"sslEnabled", true}, {"pass", false},
      {"sslKey", false}, {"password", false},  {"apiToken", false},
      {"secret", false}, {"Host", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowsCredential(c.name), c.shown) << c.name;
  }
}

TEST_F(PageTest, DataShowsBothSidesWithSecretsMasked) {
  auto res = cli_->Get("/_sandbox/page.json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The raw body is searched, not single fields, so a secret that slipped into any part of the
  // document would fail the test.
  EXPECT_THAT(res->body, Not(HasSubstr(kDemoPassword)));
  EXPECT_THAT(res->body, Not(HasSubstr("sslkeydata")));
  const Json page = Json::parse(res->body);

  const Json& cluster = page["cloud"]["clusters"][0];
  EXPECT_EQ(cluster["id"], kDemoCluster);
  EXPECT_EQ(cluster["status"], "available");
  ASSERT_EQ(cluster["instances"].size(), 3u);
  EXPECT_EQ(cluster["instances"][0]["writer"], true);
  EXPECT_EQ(cluster["instances"][1]["writer"], false);
  EXPECT_EQ(cluster["tags"].size(), DemoTags().size());

  const Json& m = page["monitoring"];
  EXPECT_EQ(m["hostCount"], 5);  // cluster, parent, three instances
  const Json& cluster_host = m["hosts"][0];
  EXPECT_EQ(cluster_host["id"], kDemoClusterHost);
  EXPECT_EQ(cluster_host["credentials"]["user"], kDemoUser);
  EXPECT_EQ(cluster_host["credentials"]["pass"], kMasked);
  EXPECT_THAT(cluster_host["credentials"]["arn"].get<std::string>(),
              HasSubstr(kDemoCluster));
  // The hosts from SetUp follow the cluster and the parent, so the first of them is at index 2.
  const Json& one = m["hosts"][2];
  EXPECT_EQ(one["name"], kHostOne);
  EXPECT_EQ(one["credentials"]["sslKey"], kMasked);
  EXPECT_EQ(one["credentials"]["port"], "27017");
  EXPECT_EQ(m["events"][0]["type"], "newer");
  EXPECT_EQ(m["checkin"]["tasks"][0]["name"], "cluster-monitor");

  // Looking at the page is not traffic of the agent's.
  ASSERT_TRUE(cli_->Get("/"));
  EXPECT_TRUE(sb_->Requests().empty());
}

// Uploaded profiles are listed newest first, each with a link that gives
// back exactly the bytes the agent sent.
TEST_F(PageTest, ProfilesAreListedWithDownloadLinks) {
  // The first payload must come back as the four bytes compared below. They include a zero byte
  // and 0xff, which would expose handling that stops at a terminator or re-encodes text.
  Post("/v2/hosts/12/agents/ox-rivur-izodida/profiles/cpu", "AAEC/w==");
  Post("/v2/hosts/12/agents/ox-rivur-izodida/profiles/heap", "aGVhcA==");
  auto res = cli_->Get("/_sandbox/page.json");
  ASSERT_TRUE(res);
  const Json profiles = Json::parse(res->body)["monitoring"]["profiles"];
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]["profile"], "heap");
  EXPECT_EQ(profiles[1]["profile"], "cpu");
  EXPECT_EQ(profiles[1]["host"], 12);
  EXPECT_EQ(profiles[1]["agent"], "ox-rivur-izodida");
  // Counts the stored bytes, not the eight characters that were posted.
  EXPECT_EQ(profiles[1]["size"], 4);

  // Follows the link without a token, as a browser opening the page would.
  httplib::Client anonymous("127.0.0.1", sb_->Port());
  auto cpu = anonymous.Get(profiles[1]["href"].get<std::string>());
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->status, 200);
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty.
  EXPECT_EQ(cpu->body, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(cpu->get_header_value("Content-Type"), "application/octet-stream");
  // Two uploads have indexes 0 and 1, so 2 is the first one past the end.
  auto missing = anonymous.Get("/_sandbox/profiles/2");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(PageTest, PageIsServedDespiteFaultsAndWithoutToken) {
  // The fault covers the very path of the page, so a good answer to GET shows that the page
  // bypasses faults, and the 503 for POST at the end shows that the fault was active.
  ASSERT_TRUE(sb_->AddFault({.path = "/", .status = 503}));
  httplib::Client anonymous("127.0.0.1", sb_->Port());
  for (const char* path : {"/", "/_sandbox/page.json", "/favicon.ico"}) {
    auto res = anonymous.Get(path);
    ASSERT_TRUE(res) << path;
    // Any success code will do, since the icon answers 204 and the others 200.
    EXPECT_LT(res->status, 300) << path;
  }
  auto page = anonymous.Get("/");
  EXPECT_THAT(page->get_header_value("Content-Type"), HasSubstr("text/html"));
  // The cloud still owns POST / and the fault still applies to it.
  auto cloud = anonymous.Post("/", "Action=DescribeDBClusters",
                              "application/x-www-form-urlencoded");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->status, 503);
}

// The program to run as a headless browser, from PATH.
std::string FindChromium() {
  // getenv gives null when PATH is unset, and a string stream must not be built from that, hence
  // the fallback directories.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/chromium";
    // Empty entries between colons are skipped, and the first directory with an executable match
    // wins, as in a shell's lookup.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST_F(PageTest, ChromiumRendersHostsFromTheDataAndNoSecret) {
  const std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty())
      << "chromium is not installed; scripts/deps.sh installs it";
  // A fresh directory serves as both browser profile and HOME, so the run neither reads nor
  // changes the user's own settings.
  testsupport::TempDir profile;
  // The DOM is printed after scripts have run. The virtual time budget of 5000 ms gives the page's
  // first fetch time to finish and its tables time to be drawn; without it the dump could still
  // say "loading...".
  const auto run = testsupport::RunProgram(
      chromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync",
       "--disable-dev-shm-usage", "--user-data-dir=" + profile.Path(),
       "--virtual-time-budget=5000", "--dump-dom", sb_->BaseUrl() + "/"},
      {{"HOME", profile.Path()}}, 90s);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string& dom = run.out;
  EXPECT_THAT(dom, HasSubstr(kHostOne)) << dom;
  EXPECT_THAT(dom, HasSubstr(kHostTwo));
  // The third instance's name comes from the cloud's data, so finding it shows that this half was
  // drawn too.
  EXPECT_THAT(dom, HasSubstr(std::string(kDemoCluster) + "-3"));
  EXPECT_THAT(dom, HasSubstr("cluster-monitor"));
  // Finding the mask proves that credentials were drawn, so the missing secrets below are not just
  // the result of a missing table.
  EXPECT_THAT(dom, HasSubstr(kMasked));
  EXPECT_THAT(dom, Not(HasSubstr(kDemoPassword)));
  EXPECT_THAT(dom, Not(HasSubstr("sslkeydata")));
  // A name with markup is shown as text: no element came of it.
  EXPECT_THAT(dom, HasSubstr("&lt;b id=\"injected\"&gt;bold&lt;/b&gt;"));
  // Text is serialised with its angle brackets escaped and its quotes left alone, which is why the
  // check above has plain quotes. A raw tag here would mean that the name had been parsed as
  // markup.
  EXPECT_THAT(dom, Not(HasSubstr("<b id=\"injected\">")));
}

}  // namespace
}  // namespace ox::sandbox
