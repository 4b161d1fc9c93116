// Common credentials: the digest, the check, the update, and when a poll
// cycle runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/monitor.h"
#include "support/cluster_fixtures.h"

namespace ox::cluster::testing {
namespace {

using ::testing::ElementsAre;

TEST(CredsDigestTest, ConcatenatesTheCommonValuesInOrder) {
  using M = api::StringMap;
  EXPECT_FALSE(CalculateCommonCredsHash(std::nullopt));
  EXPECT_EQ(CalculateCommonCredsHash(M{}), Md5(""));
  EXPECT_EQ(CalculateCommonCredsHash(M{{"user", "u"},
                                       {"pass", "p"},
                                       {"sslEnabled", "true"},
                                       {"sslKey", "k"},
                                       {"host", "h"},
                                       {"arn", "a"}}),
            Md5("uptruek"));
  // No separators: "ab"+"c" and "a"+"bc" are the same digest.
  EXPECT_EQ(CalculateCommonCredsHash(M{{"user", "ab"}, {"pass", "c"}}),
            CalculateCommonCredsHash(M{{"user", "a"}, {"pass", "bc"}}));
  EXPECT_NE(CalculateCommonCredsHash(M{{"user", "a"}}),
            CalculateCommonCredsHash(M{{"pass", "b"}}));
}

class CredentialsTest : public MonitorTest {
 public:
  CredentialsTest() {
    cloud->instances = {MakeInstance("docs-1"), MakeInstance("docs-2"),
                        MakeInstance("docs-3")};
    for (uint64_t id : {201, 202, 203}) {
      AddKnownHost(fmt::format("docs-{}", id - 200), id);
      // Out of step: an old password.
      hosts.creds[id] = {{"host", fmt::format("h{}", id)},
                         {"port", "27017"},
                         {"user", "admin"},
                         {"pass", "old-pw"},
                         {"sslEnabled", "true"}};
    }
  }
  int Writes() const { return hosts.Containing("SetCredentials"); }
};

TEST_F(CredentialsTest, OutOfStepHostsGetExactlyTheCommonNames) {
  hosts.creds[202]["pass"] = "s3cr3t-pw";  // already in step
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Count("SetCredentials:202"), 0);
  ASSERT_EQ(hosts.written.size(), 2u);
  for (const auto& [id, values] : hosts.written) {
    EXPECT_EQ(values, (api::StringMap{{"user", "admin"},
                                      {"pass", "s3cr3t-pw"},
                                      {"sslEnabled", "true"}}));
  }
  // The instance's own "host" and "port" stay.
  EXPECT_EQ(hosts.creds[201].at("host"), "h201");
  EXPECT_EQ(log.Count("INFO",
                      "Successfully updated common credentials for host "
                      "docs-1(" +
                          hosts.hosts[201].uuid + ")"),
            1);
  EXPECT_EQ(state->Reports(), std::vector<std::string>{"OK"});

  // In step now, and unchanged: the next cycle reads nothing.
  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("GetCredentials:20"), 0);
  EXPECT_EQ(log.Containing("s3cr3t-pw"), 0);
  EXPECT_EQ(log.Containing("old-pw"), 0);
}

TEST_F(CredentialsTest, AFailedWriteStopsTheUpdateUntilTheNextCycle) {
  // The hosts are updated in key order; the second write fails.
  std::vector<uint64_t> order = {201, 202, 203};
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return hosts.hosts[a].uuid < hosts.hosts[b].uuid;
  });
  const auto set = [](uint64_t id) {
    return fmt::format("SetCredentials:{}", id);
  };
  const api::Host second = hosts.hosts[order[1]];
  hosts.Fail(set(order[1]), Error("500 Internal Server Error"), 500, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Count(set(order[0])), 1);
  EXPECT_EQ(hosts.Count(set(order[2])), 0);
  EXPECT_EQ(
      log.Count("WARN", "Failed setting credentials for host " + second.name +
                            "(" + second.uuid + "): 500 Internal Server Error"),
      1);
  EXPECT_EQ(state->Reports(), (std::vector<std::string>{"Warn", "OK"}));

  // The next cycle checks every host again and writes the two left.
  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("GetCredentials:20"), 3);
  EXPECT_EQ(hosts.Count(set(order[0])), 0);
  EXPECT_EQ(hosts.Count(set(order[1])), 1);
  EXPECT_EQ(hosts.Count(set(order[2])), 1);

  // All in step: the third cycle leaves them alone.
  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("Credentials:20"), 0);
}

TEST_F(CredentialsTest, AFailedReadStopsTheCheckAndIsRetried) {
  hosts.Fail("GetCredentials:201", Error("timeout"), 0, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(log.Count("WARN", "Failed retrieving credentials for host docs-1(" +
                                  hosts.hosts[201].uuid + "): timeout"),
            1);
  EXPECT_EQ(state->Reports(), (std::vector<std::string>{"Warn", "OK"}));
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 3);
}

TEST_F(CredentialsTest, AChangeIsCopiedOnceAndNeverLogged) {
  ASSERT_TRUE(Run());
  ASSERT_EQ(Writes(), 3);
  hosts.calls.clear();

  hosts.creds[kClusterHost]["pass"] = "n3w-pw";
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 3);
  for (uint64_t id : {201, 202, 203}) {
    EXPECT_EQ(hosts.creds[id].at("pass"), "n3w-pw");
  }
  EXPECT_EQ(log.Containing("n3w-pw"), 0);
  EXPECT_EQ(log.Containing("s3cr3t-pw"), 0);
}

// The cluster host's digest is made again only when its values change: a
// name it no longer has is a change too.
TEST_F(CredentialsTest, AValueTheClusterHostNoLongerHasIsAChange) {
  ASSERT_TRUE(Run());
  ASSERT_EQ(Writes(), 3);
  hosts.calls.clear();

  hosts.creds[kClusterHost].erase("sslEnabled");
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("GetCredentials:20"), 3);
}

TEST_F(CredentialsTest, AChangeSeenWhileTheGateIsClosedIsExaminedLater) {
  ASSERT_TRUE(Run());
  hosts.calls.clear();

  cloud->clusters = {MakeCluster("modifying")};
  hosts.creds[kClusterHost]["pass"] = "n3w-pw";
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 0);

  cloud->clusters = {MakeCluster("available")};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 3);
}

TEST_F(CredentialsTest, HostsRegisteredInACycleAreCheckedInTheNext) {
  // The cluster host as read at start-up holds a password that has changed
  // since; its credentials hold the current one.
  hosts.hosts[kClusterHost].credentials["pass"] = "stale-at-start";
  ASSERT_TRUE(Run());
  // A fourth instance appears; its host is registered with the common
  // credentials of the cluster host as read at start-up (same digest as
  // last cycle, so no change is seen).
  cloud->instances.push_back(MakeInstance("docs-4"));
  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 1);
  EXPECT_EQ(Writes(), 0);

  // Only the newcomer is read, once.
  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.calls, (std::vector<std::string>{
                             "GetCredentials:42", "List:cluster",
                             "GetCredentials:100", "SetCredentials:100"}));
  EXPECT_EQ(hosts.creds[100].at("pass"), "s3cr3t-pw");

  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("GetCredentials:"), 1);
}

TEST_F(CredentialsTest, AHostFromARegistrationThatTimedOutIsChecked) {
  ASSERT_TRUE(Run());
  // The service created the host although the answer never came.
  cloud->instances.push_back(MakeInstance("docs-4"));
  hosts.Fail(
      "RegisterMultiple",
      Error("net/http: timeout awaiting response headers", ErrorKind::kTimeout),
      0, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.registrations.size(), 1u);
  hosts.Register(hosts.registrations.back());  // what the service did
  hosts.creds[100]["pass"] = "stale";
  hosts.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("GetCredentials:20"), 0);
  EXPECT_EQ(hosts.Count("GetCredentials:100"), 1);
  EXPECT_EQ(hosts.Count("SetCredentials:100"), 1);
}

// Without a new host in the listing, the hosts are read once, in the first
// cycle, and not again until the cluster host's values change: not in
// dry-run (a write is muted and reported done, a registration answered
// with nothing), not while a registration fails as a slow service's would,
// not for an instance whose host is disabled (registered every cycle).
TEST_F(CredentialsTest, HostsAreNotReadAgainWithoutANewcomer) {
  struct Case {
    std::string name;
    std::function<void(FakeHosts&)> arrange;
  };
  const Case cases[] = {
      {"dry-run", [](FakeHosts& h) { h.muted = true; }},
      {"registration times out",
       [](FakeHosts& h) {
         h.Fail("RegisterMultiple",
                Error("net/http: timeout awaiting response headers"));
       }},
      {"registration 503",
       [](FakeHosts& h) {
         h.Fail("RegisterMultiple", Error("503 Service Unavailable"), 503);
       }},
      {"disabled host",
       [](FakeHosts& h) {
         h.hosts[204] = {
             .id = 204,
             .uuid = InstanceKey(kClusterHost, InstanceArn("docs-4")),
             .cluster = kClusterHost,
             .name = "docs-4",
             .type = "docdb",
             .status = 1};
         // The service answers for it and keeps it disabled.
         h.register_answer = [](const api::HostAgentsRequest& req) {
           api::HostAgentsResponse r;
           r.data.emplace();
           r.results.emplace();
           for (api::HostAgents e : *req.data) {
             if (e.host.id == 0) e.host.id = 204;
             r.data->push_back(e);
             r.results->push_back({.status_code = 200});
           }
           return r;
         };
       }},
  };
  const FakeHosts pristine = hosts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts = pristine;
    Restart();
    cloud->instances = {MakeInstance("docs-1"), MakeInstance("docs-2"),
                        MakeInstance("docs-3"), MakeInstance("docs-4")};
    c.arrange(hosts);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Writes(), 3);  // the three out of step, muted in dry-run
    hosts.calls.clear();
    ASSERT_TRUE(Run(3));
    EXPECT_EQ(hosts.Count("RegisterMultiple"), 3);      // docs-4 each time
    EXPECT_EQ(hosts.Containing("GetCredentials:"), 3);  // the cluster host's
    EXPECT_EQ(Writes(), 0);
  }
}

TEST_F(CredentialsTest, HostWithoutCredentialsIsInStepOnlyWithNoCommonValues) {
  hosts.creds.erase(201);
  hosts.creds.erase(202);
  hosts.creds.erase(203);
  hosts.creds[kClusterHost] = {{"arn", kClusterArn}};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 0);

  hosts.creds[kClusterHost]["sslKey"] = "-----BEGIN KEY-----";
  ASSERT_TRUE(Run());
  EXPECT_EQ(Writes(), 3);
  EXPECT_THAT(hosts.written.back().second,
              (api::StringMap{{"sslKey", "-----BEGIN KEY-----"}}));
}

}  // namespace
}  // namespace ox::cluster::testing
