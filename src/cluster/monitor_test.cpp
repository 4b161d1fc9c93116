// The poll cycle: set-up, the failures that end the monitor, the status
// gate, known hosts and instances, the cloud client's region, and the loop.
#include "cluster/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/cluster_fixtures.h"

namespace ox::cluster::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(ARNTest, ParsesAndRebuilds) {
  struct Case {
    std::string text;
    std::string want;  // rebuilt text, or the error
  };
  const Case cases[] = {
      {kClusterArn, kClusterArn},
      // The resource keeps its own colons; the service part is not checked.
      {"arn:aws-cn:mongo:cn-north-1:1:cluster:a:b",
       "arn:aws-cn:mongo:cn-north-1:1:cluster:a:b"},
      {"arn:p:s:r:a:", "arn:p:s:r:a:"},
      {"ARN:aws:rds:eu-west-1:1:cluster:x", "arn: invalid prefix"},
      {"cluster-docs", "arn: invalid prefix"},
      {"arn:aws:rds:eu-west-1:1", "arn: not enough sections"},
  };
  for (const Case& c : cases) {
    auto arn = ParseARN(c.text);
    EXPECT_EQ(arn ? arn->String() : arn.error().message(), c.want) << c.text;
  }
  EXPECT_EQ(ParseARN(kClusterArn)->Region, "eu-west-1");
}

TEST(InstanceKeyTest, IsTheDigestOfClusterAndArn) {
  EXPECT_EQ(InstanceKey(42, std::string("A")), Md5Hex("docdb/42/A"));
  EXPECT_EQ(InstanceKey(42, std::nullopt), Md5Hex("docdb/42/"));
}

TEST_F(MonitorTest, SetUpFailuresEndTheMonitor) {
  struct Case {
    std::string name;
    std::function<void(FakeHosts&)> arrange;
    std::string warning;
  };
  const Case cases[] = {
      {"no cluster host", [](FakeHosts& h) { h.hosts.erase(kClusterHost); },
       "WARN Failed to fetch the cluster host 42: unexpected response "
       "retrieving host 42"},
      {"listing fails",
       [](FakeHosts& h) { h.Fail("List:host", Error("boom"), 500); },
       "WARN Failed to fetch the cluster host 42: boom"},
      {"parent 0", [](FakeHosts& h) { h.hosts[kClusterHost].Parent = 0; },
       "WARN Failed to fetch the parent host 0: unexpected response "
       "retrieving host 0"},
      {"parent gone", [](FakeHosts& h) { h.hosts.erase(kParentHost); },
       "WARN Failed to fetch the parent host 7: unexpected response "
       "retrieving host 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHosts hosts = hosts_;
    c.arrange(hosts);
    MonitorDeps deps = deps_;
    deps.hosts = &hosts;
    state_->Clear();
    log_.Clear();
    ClusterMonitor(deps).Run();  // returns without waiting for a tick
    EXPECT_EQ(state_->Reports(), std::vector<std::string>{"Error"});
    EXPECT_THAT(log_.Tagged(), ElementsAre(c.warning));
    EXPECT_EQ(hosts.Count("GetCredentials:42"), 0);
  }
}

TEST_F(MonitorTest, PollIntervalBecomesWholeTicks) {
  for (auto [interval, want] :
       {std::pair{90500ms, int64_t{90}},
        {std::chrono::milliseconds(999), int64_t{0}},
        {std::chrono::milliseconds(60000), int64_t{60}}}) {
    MonitorDeps deps = deps_;
    deps.poll_interval = interval;
    ASSERT_TRUE(ClusterMonitor(deps).RunCycle());
    EXPECT_EQ(subs_->periods.back(), (std::pair<int64_t, int64_t>{want, -1}));
  }
  // Hosts are asked for by id with the cache bypassed.
  EXPECT_EQ(hosts_.listParams.front(),
            (std::vector<api::Params>{
                {{"host", kClusterHost}, {"nest", ""}, {"noCache", "true"}}}));
}

TEST_F(MonitorTest, FinalFailuresOfACycle) {
  struct Case {
    std::string name;
    std::function<void(MonitorTest&)> arrange;
    std::string warning;
  };
  const Case cases[] = {
      {"credentials fail",
       [](MonitorTest& t) {
         t.hosts_.Fail("GetCredentials:42", Error("403 Forbidden"), 403);
       },
       "WARN Failed to fetch credentials for DocumentDB cluster host 42: 403 "
       "Forbidden"},
      {"credentials null",
       [](MonitorTest& t) {
         // The service answered null: no map and no error.
         t.hosts_.Fail("GetCredentials:42", Error());
       },
       "WARN Failed to fetch credentials for DocumentDB cluster host 42: "
       "<nil>"},
      {"no arn", [](MonitorTest& t) { t.hosts_.creds[42].erase("arn"); },
       "WARN DocumentDB cluster ARN is empty"},
      {"empty arn", [](MonitorTest& t) { t.hosts_.creds[42]["arn"] = ""; },
       "WARN DocumentDB cluster ARN is empty"},
      {"bad arn",
       [](MonitorTest& t) { t.hosts_.creds[42]["arn"] = "arn:aws:rds"; },
       "WARN Failed to parse DocumentDB cluster ARN: arn: not enough sections"},
      {"no session",
       [](MonitorTest& t) { t.resolver_.err = Error("bad region"); },
       "WARN Failed to create AWS session: bad region"},
      {"describe fails",
       [](MonitorTest& t) { t.cloud_->clustersErr = Error("Throttling"); },
       "WARN Failed to describe DocumentDB cluster: Throttling"},
      {"no cluster", [](MonitorTest& t) { t.cloud_->clusters.clear(); },
       std::string("WARN Describing DocumentDB cluster with ARN ") +
           kClusterArn + " produced 0 records, expected 1"},
      {"two clusters",
       [](MonitorTest& t) { t.cloud_->clusters.push_back(MakeCluster()); },
       std::string("WARN Describing DocumentDB cluster with ARN ") +
           kClusterArn + " produced 2 records, expected 1"},
      // Broken answers: the instances would be looked up under no name.
      {"no cluster list",
       [](MonitorTest& t) { t.cloud_->no_cluster_list = true; },
       "WARN Failed to describe DocumentDB cluster: the answer holds no "
       "DBClusters list"},
      {"cluster without identifier",
       [](MonitorTest& t) {
         t.cloud_->clusters[0].DBClusterIdentifier.reset();
       },
       "WARN Failed to describe DocumentDB cluster: the cluster record has "
       "no DBClusterIdentifier"},
  };
  const FakeHosts pristine = hosts_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_ = pristine;
    *cloud_ = FakeDocdb();
    cloud_->clusters = {MakeCluster()};
    resolver_.err = Error();
    Restart();
    c.arrange(*this);
    state_->Clear();
    log_.Clear();
    EXPECT_FALSE(Run());
    EXPECT_EQ(state_->Reports(), std::vector<std::string>{"Error"});
    EXPECT_THAT(log_.Tagged(), ElementsAre(c.warning));
    EXPECT_EQ(hosts_.Count("List:cluster"), 0);
  }
}

TEST_F(MonitorTest, AFullCycleRegistersDeletesAndReportsOK) {
  cloud_->instances = {MakeInstance("docs-1"), MakeInstance("docs-2"),
                       MakeInstance("docs-3")};
  AddKnownHost("docs-1", 201);
  AddKnownHost("docs-2", 202);
  AddKnownHost("gone", 203);
  const api::Host known1 = hosts_.hosts[201];

  ASSERT_TRUE(Run());

  // The cloud is asked for the cluster by ARN, then for its instances.
  ASSERT_EQ(cloud_->clusterCalls.size(), 1u);
  EXPECT_EQ(cloud_->clusterCalls[0].DBClusterIdentifier, kClusterArn);
  EXPECT_FALSE(cloud_->clusterCalls[0].Filters);
  ASSERT_EQ(cloud_->instanceCalls.size(), 1u);
  ASSERT_TRUE(cloud_->instanceCalls[0].Filters);
  EXPECT_EQ((*cloud_->instanceCalls[0].Filters)[0].Name, "db-cluster-id");
  EXPECT_THAT((*cloud_->instanceCalls[0].Filters)[0].Values,
              ElementsAre("docs"));
  EXPECT_THAT(resolver_.regions, ElementsAre("eu-west-1"));
  EXPECT_EQ(
      hosts_.listParams[2],
      (std::vector<api::Params>{
          {{"host", "(^42 and not 42)"}, {"nest", ""}, {"noCache", "true"}}}));

  // One request with all three current instances; the known ones as listed.
  ASSERT_EQ(hosts_.registrations.size(), 1u);
  const auto& data = *hosts_.registrations[0].Data;
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(hosts_.registrations[0].Parent, kParentHost);
  int unchanged = 0;
  for (const api::HostAgents& e : data) {
    if (e.Host.ID == 201) {
      EXPECT_EQ(e.Host, known1);
      ++unchanged;
    }
    if (e.Host.ID != 0) {
      EXPECT_FALSE(e.Agents);
    }
  }
  EXPECT_EQ(unchanged, 1);

  const std::string key3 = InstanceKey(42, InstanceArn("docs-3"));
  const std::string gone = InstanceKey(42, InstanceArn("gone"));
  EXPECT_EQ(log_.Count("INFO", "New cluster instances: docs-3 (" + key3 + ")"),
            1);
  EXPECT_EQ(log_.Containing("already known with id"), 2);
  EXPECT_EQ(log_.Count("INFO",
                       "Host " + key3 + " registered successfully with id 100"),
            1);
  EXPECT_EQ(log_.Count("INFO", "Registration successful for 3 host(s)"), 1);
  EXPECT_EQ(log_.Count("INFO", "Deleted host id 203 gone(" + gone + ")"), 1);
  EXPECT_EQ(hosts_.Count("Delete:203"), 1);
  EXPECT_EQ(state_->Reports(), std::vector<std::string>{"OK"});
  EXPECT_EQ(Drain(vars_).size(), 1u);
  EXPECT_EQ(Drain(tags_).size(), 1u);
  EXPECT_THAT(Drain(events_), IsEmpty());

  // Nothing new, nothing gone: no registration, no deletion, OK again.
  hosts_.calls.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts_.Count("RegisterMultiple"), 0);
  EXPECT_EQ(hosts_.Containing("Delete"), 0);
  EXPECT_EQ(state_->Reports().back(), "OK");
}

TEST_F(MonitorTest, DebugLinesListHostsAndInstances) {
  LogCapture debug(log::kDebug);
  cloud_->instances = {MakeInstance("docs-1")};
  AddKnownHost("docs-1", 201);
  ASSERT_TRUE(Run());
  const std::string key = InstanceKey(42, InstanceArn("docs-1"));
  EXPECT_EQ(debug.Count("DEBUG",
                        std::string("DocumentDB cluster ARN: ") + kClusterArn),
            1);
  EXPECT_EQ(debug.Count("DEBUG", "Known cluster hosts: docs-1 (" + key + ")"),
            1);
  EXPECT_EQ(debug.Count("DEBUG", "Known instances: docs-1 (" + key + ")"), 1);
}

TEST_F(MonitorTest, StatusGateHoldsTheCycleAndReportsChanges) {
  cloud_->instances = {MakeInstance("docs-1")};
  // status of the cycle -> whether it got past the gate, events it made
  struct Step {
    std::string status;
    bool open;
    std::vector<std::string> events;
  };
  const Step steps[] = {
      {"available", true, {}},  // the first cycle never reports a change
      {"modifying",
       false,
       {"Cluster status changed from available to modifying"}},
      {"modifying", false, {}},
      {"backing-up",
       true,
       {"Cluster status changed from modifying to backing-up"}},
      {"available",
       true,
       {"Cluster status changed from backing-up to available"}},
      {"creating",
       false,
       {"Cluster status changed from available to creating"}},
      {"deleting", false, {"Cluster status changed from creating to deleting"}},
      {"renaming", false, {"Cluster status changed from deleting to renaming"}},
      {"migration-failed",
       false,
       {"Cluster status changed from renaming to migration-failed"}},
      {"inaccessible-encryption-credentials",
       false,
       {"Cluster status changed from migration-failed to "
        "inaccessible-encryption-credentials"}},
      {"",
       true,
       {"Cluster status changed from inaccessible-encryption-credentials to "}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    cloud_->clusters = {MakeCluster(s.status)};
    if (s.status.empty()) cloud_->clusters[0].Status.reset();
    hosts_.calls.clear();
    state_->Clear();
    Drain(vars_);
    const uint32_t before = Now();
    ASSERT_TRUE(Run());
    std::vector<std::string> messages;
    for (const api::Event& e : Drain(events_)) {
      messages.push_back(e.Message);
      EXPECT_EQ(e.Type, "DocumentDB cluster status changed");
      EXPECT_EQ(e.Level, "info");
      EXPECT_EQ(e.Host, kClusterHost);
      EXPECT_EQ(e.UUID.size(), 32u);
      EXPECT_GE(e.Start, before);
      EXPECT_LE(e.Start, Now());
      EXPECT_EQ(log_.Count("INFO", e.Message), 1);
    }
    EXPECT_EQ(messages, s.events);
    EXPECT_EQ(hosts_.Count("List:cluster"), s.open ? 1 : 0);
    EXPECT_EQ(Drain(vars_).size(), s.open ? 1u : 0u);
    EXPECT_EQ(state_->Reports(), s.open ? std::vector<std::string>{"OK"}
                                        : std::vector<std::string>{});
  }
  // The instance was registered once, in the first cycle.
  EXPECT_EQ(hosts_.registrations.size(), 1u);
}

TEST_F(MonitorTest, FailuresLaterInTheCycleAreNotFinal) {
  cloud_->instances = {MakeInstance("docs-1")};
  AddKnownHost("old", 201);

  // Known hosts not fetched: Error, no instances asked for, no deletion.
  hosts_.Fail("List:cluster", Error("503 Service Unavailable"), 503, 1);
  EXPECT_TRUE(Run());
  EXPECT_EQ(
      log_.Count(
          "WARN",
          "Failed to fetch hosts for cluster 42: 503 Service Unavailable"),
      1);
  EXPECT_TRUE(cloud_->instanceCalls.empty());

  // Instances not described: Error, nothing registered or deleted.
  cloud_->instancesErr = Error("InternalFailure");
  state_->Clear();
  EXPECT_TRUE(Run());
  EXPECT_EQ(log_.Count("WARN",
                       "Failed to describe DocumentDB cluster instances: "
                       "InternalFailure"),
            1);
  EXPECT_EQ(state_->Reports(), std::vector<std::string>{"Error"});
  EXPECT_EQ(hosts_.Count("RegisterMultiple"), 0);
  EXPECT_EQ(hosts_.Count("Delete:201"), 0);

  // The cloud answers again: the cycle completes.
  cloud_->instancesErr = Error();
  state_->Clear();
  EXPECT_TRUE(Run());
  EXPECT_EQ(hosts_.Count("RegisterMultiple"), 1);
  EXPECT_EQ(hosts_.Count("Delete:201"), 1);
  EXPECT_EQ(state_->Reports(), std::vector<std::string>{"OK"});
}

// An answer that lacks what the monitor acts on fails the description: it
// never reads as "no instances" (which deletes every host), and a record
// without its ARN is never keyed as md5("docdb/42/").
TEST_F(MonitorTest, IncompleteInstanceAnswersFailTheDescription) {
  struct Case {
    std::string name;
    std::function<void(FakeDocdb&)> arrange;
    std::string why;
  };
  const Case cases[] = {
      {"no list", [](FakeDocdb& c) { c.no_instance_list = true; },
       "the answer holds no DBInstances list"},
      {"no ARN", [](FakeDocdb& c) { c.instances[1].DBInstanceArn.reset(); },
       "instance record 2 has no DBInstanceArn"},
      {"empty ARN", [](FakeDocdb& c) { c.instances[0].DBInstanceArn = ""; },
       "instance record 1 has no DBInstanceArn"},
      {"bad ARN",
       [](FakeDocdb& c) { c.instances[0].DBInstanceArn = "db:docs-1"; },
       "instance record 1 has a bad DBInstanceArn: arn: invalid prefix"},
      {"no identifier",
       [](FakeDocdb& c) { c.instances[1].DBInstanceIdentifier.reset(); },
       "instance record 2 has no DBInstanceIdentifier"},
      {"no status",
       [](FakeDocdb& c) { c.instances[0].DBInstanceStatus.reset(); },
       "instance record 1 has no DBInstanceStatus"},
      {"no cluster",
       [](FakeDocdb& c) { c.instances[1].DBClusterIdentifier.reset(); },
       "instance record 2 has no DBClusterIdentifier"},
  };
  const api::Host cluster_host = hosts_.hosts[kClusterHost];
  const api::Host parent_host = hosts_.hosts[kParentHost];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_ = FakeHosts();
    AddKnownHost("docs-1", 201);
    AddKnownHost("gone", 202);
    // MonitorTest's cluster host and parent, for the set-up.
    hosts_.hosts[kClusterHost] = cluster_host;
    hosts_.hosts[kParentHost] = parent_host;
    hosts_.creds[kClusterHost] = {{"arn", kClusterArn}};
    *cloud_ = FakeDocdb();
    cloud_->clusters = {MakeCluster()};
    cloud_->instances = {MakeInstance("docs-1"), MakeInstance("docs-2")};
    c.arrange(*cloud_);
    state_->Clear();
    log_.Clear();
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(
        log_.Count("WARN",
                   "Failed to describe DocumentDB cluster instances: " + c.why),
        2);
    EXPECT_EQ(state_->Reports(), (std::vector<std::string>{"Error", "Error"}));
    EXPECT_EQ(hosts_.Count("RegisterMultiple"), 0);
    EXPECT_EQ(hosts_.Containing("Delete"), 0);
  }
  // A well-formed empty list is an answer: the hosts go.
  cloud_->instances.clear();
  cloud_->no_instance_list = false;
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts_.Containing("Delete"), 2);
}

// An instance that is not the described cluster's is skipped, every cycle:
// never registered (so never sent the cluster's credentials), and it keeps
// no host (a host keyed to it is not this cluster's).
TEST_F(MonitorTest, InstancesOfOtherClustersAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(cloud::DBInstance&)> arrange;
    std::string why;
  };
  const Case cases[] = {
      {"other cluster",
       [](cloud::DBInstance& i) { i.DBClusterIdentifier = "other"; },
       R"(it belongs to cluster "other", not "docs")"},
      {"other account",
       [](cloud::DBInstance& i) {
         i.DBInstanceArn = "arn:aws:rds:eu-west-1:999999999999:db:x-1";
       },
       R"(its ARN "arn:aws:rds:eu-west-1:999999999999:db:x-1" is not in )"
       "account 123456789012 and region eu-west-1"},
      {"other region",
       [](cloud::DBInstance& i) {
         i.DBInstanceArn = "arn:aws:rds:us-east-1:123456789012:db:x-1";
       },
       R"(its ARN "arn:aws:rds:us-east-1:123456789012:db:x-1" is not in )"
       "account 123456789012 and region eu-west-1"},
  };
  const api::Host cluster_host = hosts_.hosts[kClusterHost];
  const api::Host parent_host = hosts_.hosts[kParentHost];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_ = FakeHosts();
    hosts_.hosts[kClusterHost] = cluster_host;
    hosts_.hosts[kParentHost] = parent_host;
    hosts_.creds[kClusterHost] = {
        {"arn", kClusterArn}, {"user", "admin"}, {"pass", "s3cr3t-pw"}};
    AddKnownHost("docs-1", 201);
    cloud::DBInstance foreign = MakeInstance("x-1");
    c.arrange(foreign);
    // A host for it from before: it is not protected by the listing.
    const uint64_t stale = AddKnownHost("x-1", 250);
    hosts_.hosts[stale].UUID = InstanceKey(kClusterHost, foreign.DBInstanceArn);
    cloud_->instances = {MakeInstance("docs-1"), foreign,
                         MakeInstance("docs-2")};
    Restart();
    state_->Clear();
    log_.Clear();
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(
        log_.Count("WARN", R"(Skipping DocumentDB instance "x-1": )" + c.why),
        2);
    // docs-2 alone is registered, once.
    ASSERT_EQ(hosts_.registrations.size(), 1u);
    for (const api::HostAgents& e : *hosts_.registrations[0].Data) {
      EXPECT_NE(e.Host.Name, "x-1");
    }
    EXPECT_EQ(hosts_.registrations[0].Data->size(), 2u);
    EXPECT_EQ(hosts_.Count("Delete:250"), 1);
    EXPECT_EQ(hosts_.Containing("Delete"), 1);
    EXPECT_EQ(state_->Reports(), (std::vector<std::string>{"OK", "OK"}));
  }
}

TEST_F(MonitorTest, InstancesBeingCreatedAreNeitherRegisteredNorDeleted) {
  cloud_->instances = {MakeInstance("docs-1", "creating"),
                       MakeInstance("docs-2", "deleting"),
                       MakeInstance("docs-3", "creating")};
  AddKnownHost("docs-1", 201);  // registered before it went back to creating
  AddKnownHost("docs-2", 202);
  ASSERT_TRUE(Run());
  EXPECT_EQ(log_.Count("INFO", "Cluster instance docs-1 is being created"), 1);
  EXPECT_EQ(log_.Count("INFO", "Cluster instance docs-3 is being created"), 1);
  // docs-3 has no host and is not registered; docs-1 keeps its host.
  EXPECT_EQ(hosts_.Count("RegisterMultiple"), 0);
  EXPECT_EQ(hosts_.Containing("Delete"), 0);
  EXPECT_EQ(state_->Reports(), std::vector<std::string>{"OK"});
}

TEST_F(MonitorTest, HostsOfOtherTypesAndDeletedHostsAreNotManaged) {
  cloud_->instances = {MakeInstance("docs-1")};
  hosts_.extraListed = {
      {.ID = 301,
       .UUID = "u-mongo",
       .Cluster = 42,
       .Name = "m1",
       .Type = "mongo"},
      // Its instance is still in the cloud, but a deleted host is not known:
      // the instance counts as new.
      {.ID = 302,
       .UUID = InstanceKey(42, InstanceArn("docs-1")),
       .Cluster = 42,
       .Name = "docs-1",
       .Type = "docdb",
       .Status = 1},
      {.ID = 303,
       .UUID = "u-del",
       .Deleted = 5,
       .Cluster = 42,
       .Name = "x",
       .Type = "docdb"},
  };
  ASSERT_TRUE(Run(2));
  EXPECT_EQ(
      log_.Count("WARN", "Unexpected host type mongo for host m1(u-mongo)"), 2);
  EXPECT_EQ(hosts_.Containing("Delete"), 0);
  // Registered in the first cycle, known (by its new host) in the second.
  EXPECT_EQ(hosts_.Count("RegisterMultiple"), 1);
  EXPECT_EQ((*hosts_.registrations[0].Data)[0].Host.ID, 0u);
}

TEST_F(MonitorTest, ALaterHostWithTheSameUuidWins) {
  cloud_->instances = {};
  AddKnownHost("docs-1", 201);
  api::Host twin = hosts_.hosts[201];
  twin.ID = 299;
  hosts_.extraListed = {twin};
  ASSERT_TRUE(Run());
  // Only the later of the two is known, and only it is deleted.
  EXPECT_EQ(hosts_.Count("Delete:299"), 1);
  EXPECT_EQ(hosts_.Count("Delete:201"), 0);
}

TEST_F(MonitorTest, CloudClientIsRemadeOnlyWhenTheRegionMoves) {
  ASSERT_TRUE(Run());
  cloud_->instancesErr = Error("later failure");  // the cycle fails late
  ASSERT_TRUE(Run());
  EXPECT_THAT(resolver_.regions, ElementsAre("eu-west-1"));

  hosts_.creds[42]["arn"] = "arn:aws:rds:us-east-2:123456789012:cluster:docs";
  ASSERT_TRUE(Run(2));
  EXPECT_THAT(resolver_.regions, ElementsAre("eu-west-1", "us-east-2"));
  EXPECT_EQ(cloud_->clusterCalls.back().DBClusterIdentifier,
            "arn:aws:rds:us-east-2:123456789012:cluster:docs");
}

TEST_F(MonitorTest, RunRunsACycleOnEveryTickUntilClosed) {
  cloud_->instances = {MakeInstance("docs-1")};
  std::thread task([this] { Monitor().Run(); });
  // Each send waits until the previous tick was taken.
  for (int i = 0; i < 3; ++i) subs_->ticks->send(TickTime{});
  subs_->ticks->close();
  task.join();
  // A closed queue still hands over the tick it holds.
  EXPECT_EQ(cloud_->clusterCalls.size(), 3u);
  EXPECT_EQ(subs_->periods.size(), 1u);
  EXPECT_EQ(state_->Reports().back(), "OK");
}

TEST_F(MonitorTest, RunReturnsOnAFinalFailure) {
  std::thread task([this] { Monitor().Run(); });
  hosts_.creds[42].erase("arn");
  subs_->ticks->send(TickTime{});
  task.join();  // returns with the tick queue still open
  EXPECT_FALSE(subs_->ticks->closed());
  EXPECT_EQ(state_->Reports(), std::vector<std::string>{"Error"});
}

// Values from the service and the cloud go into log lines with their
// control characters escaped: a line break in a host type or name, an
// instance identifier, a tag or a status cannot start a line of its own.
TEST_F(MonitorTest, PeerValuesCannotForgeLogLines) {
  LogCapture debug(log::kDebug);
  const std::string forged = "\n2026/12/17 10:00:00 [FATAL] forged";
  const std::string shown = "\\n2026/12/17 10:00:00 [FATAL] forged";
  cloud_->instances = {MakeInstance("docs-1" + forged),
                       MakeInstance("docs-2" + forged, "creating")};
  cloud_->tags = {{.Key = "k" + forged, .Value = "v"}};
  AddKnownHost("gone", 203);
  hosts_.hosts[203].Name = "gone" + forged;
  hosts_.extraListed = {{.ID = 301,
                         .UUID = "u\r",
                         .Cluster = 42,
                         .Name = "m" + forged,
                         .Type = "mongo" + forged}};
  ASSERT_TRUE(Run());
  cloud_->clusters = {MakeCluster("available" + forged)};
  ASSERT_TRUE(Run());

  for (const std::string& line : debug.Raw()) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  const std::string key1 = InstanceKey(42, InstanceArn("docs-1" + forged));
  const std::string gone = InstanceKey(42, InstanceArn("gone"));
  EXPECT_EQ(debug.Count("WARN", "Unexpected host type mongo" + shown +
                                    " for host m" + shown + "(u\\r)"),
            2);
  EXPECT_EQ(debug.Count("INFO", "Cluster instance docs-2" + shown +
                                    " is being created"),
            2);
  EXPECT_EQ(debug.Count("INFO", "New cluster instances: docs-1" + shown + " (" +
                                    key1 + ")"),
            1);
  EXPECT_EQ(debug.Count("INFO",
                        "Deleted host id 203 gone" + shown + "(" + gone + ")"),
            1);
  EXPECT_EQ(debug.Count("WARN", "tag k" + shown + "=v skipped"), 2);
  EXPECT_EQ(debug.Count("INFO",
                        "Cluster status changed from available to "
                        "available" +
                            shown),
            1);
}

}  // namespace
}  // namespace ox::cluster::testing
