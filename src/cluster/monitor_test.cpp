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

// Parsing drops the leading "arn" section and String() puts it back, so a valid text must come out
// unchanged. ReadIdentity leans on this when it sends the credential's text to the cloud instead
// of a rebuilt one. In "arn:aws-cn:mongo:cn-north-1:1:cluster:a:b" the first five colons end the
// sections up to the account "1", and the resource is the rest, "cluster:a:b". An empty resource
// passes because only the five colons are required; "arn:aws:rds:eu-west-1:1" has four and is
// refused.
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
    EXPECT_EQ(arn ? arn->String() : arn.error().Message(), c.want) << c.text;
  }
  // The round trip would still pass if parsing and rebuilding swapped the same two fields, so one
  // field is also checked by name.
  EXPECT_EQ(ParseARN(kClusterArn)->region, "eu-west-1");
}

TEST(InstanceKeyTest, IsTheDigestOfClusterAndArn) {
  EXPECT_EQ(InstanceKey(42, std::string("A")), Md5Hex("docdb/42/A"));
  // An absent ARN is formatted as empty text and still gives a well-formed key, not an error.
  // Callers have to rule that case out first, as CheckInstanceRecords does.
  EXPECT_EQ(InstanceKey(42, std::nullopt), Md5Hex("docdb/42/"));
}

// SetUp looks up the cluster host first and then the host its parent field names, and either
// lookup must return exactly one host. A parent id of 0 gets no special handling: it is queried
// like another id and fails on the size of the reply.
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
      {"parent 0", [](FakeHosts& h) { h.hosts[kClusterHost].parent = 0; },
       "WARN Failed to fetch the parent host 0: unexpected response "
       "retrieving host 0"},
      {"parent gone", [](FakeHosts& h) { h.hosts.erase(kParentHost); },
       "WARN Failed to fetch the parent host 7: unexpected response "
       "retrieving host 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the fixture's hosts stay intact for the next one.
    FakeHosts arranged = hosts;
    c.arrange(arranged);
    // The copied struct holds pointers, so this monitor still reports to the fixture's state and
    // tick subscription; only the hosts client is swapped.
    MonitorDeps with = deps;
    with.hosts = &arranged;
    state->Clear();
    log.Clear();
    // SetUp comes before the first Recv. No tick is sent here, so a monitor that wrongly reached
    // its loop would hang the test instead of failing an expectation.
    ClusterMonitor(with).Run();  // returns without waiting for a tick
    EXPECT_EQ(state->Reports(), std::vector<std::string>{"Error"});
    EXPECT_THAT(log.Tagged(), ElementsAre(c.warning));
    // Credentials are first read in ReadIdentity, which a failed set-up never reaches.
    EXPECT_EQ(arranged.Count("GetCredentials:42"), 0);
  }
}

// The cast to seconds truncates: 90500 ms gives 90 and 999 ms gives 0, the value that pauses the
// subscription.
TEST_F(MonitorTest, PollIntervalBecomesWholeTicks) {
  for (auto [interval, want] :
       {std::pair{90500ms, int64_t{90}},
        {std::chrono::milliseconds(999), int64_t{0}},
        {std::chrono::milliseconds(60000), int64_t{60}}}) {
    MonitorDeps with = deps;
    with.poll_interval = interval;
    // RunCycle does the set-up itself when Run has not, so one direct cycle is enough to set the
    // period.
    ASSERT_TRUE(ClusterMonitor(with).RunCycle());
    // The subscription is shared by the three monitors of this loop, so the last entry is the one
    // this monitor made.
    EXPECT_EQ(subs->periods.back(), (std::pair<int64_t, int64_t>{want, -1}));
  }
  // Hosts are asked for by id with the cache bypassed.
  EXPECT_EQ(hosts.list_params.front(),
            (std::vector<api::Params>{
                {{"host", kClusterHost}, {"nest", ""}, {"noCache", "true"}}}));
}

// The cases follow the order of RunCycle: credentials, ARN, cloud client, cluster description.
// Each must make the cycle return false, which is what ends Run, and must leave one warning and
// one Error report.
TEST_F(MonitorTest, FinalFailuresOfACycle) {
  struct Case {
    std::string name;
    std::function<void(MonitorTest&)> arrange;
    std::string warning;
  };
  // A null answer without an error is caught by the test on the value, and the empty error then
  // prints as "<nil>". For the ARN, an absent entry and an empty one give the same message.
  const Case cases[] = {
      {"credentials fail",
       [](MonitorTest& t) {
         t.hosts.Fail("GetCredentials:42", Error("403 Forbidden"), 403);
       },
       "WARN Failed to fetch credentials for DocumentDB cluster host 42: 403 "
       "Forbidden"},
      {"credentials null",
       [](MonitorTest& t) {
         // The service answered null: no map and no error.
         t.hosts.Fail("GetCredentials:42", Error());
       },
       "WARN Failed to fetch credentials for DocumentDB cluster host 42: "
       "<nil>"},
      {"no arn", [](MonitorTest& t) { t.hosts.creds[42].erase("arn"); },
       "WARN DocumentDB cluster ARN is empty"},
      {"empty arn", [](MonitorTest& t) { t.hosts.creds[42]["arn"] = ""; },
       "WARN DocumentDB cluster ARN is empty"},
      {"bad arn",
       [](MonitorTest& t) { t.hosts.creds[42]["arn"] = "arn:aws:rds"; },
       "WARN Failed to parse DocumentDB cluster ARN: arn: not enough sections"},
      {"no session",
       [](MonitorTest& t) { t.resolver.err = Error("bad region"); },
       "WARN Failed to create AWS session: bad region"},
      {"describe fails",
       [](MonitorTest& t) { t.cloud->clusters_err = Error("Throttling"); },
       "WARN Failed to describe DocumentDB cluster: Throttling"},
      {"no cluster", [](MonitorTest& t) { t.cloud->clusters.clear(); },
       std::string("WARN Describing DocumentDB cluster with ARN ") +
           kClusterArn + " produced 0 records, expected 1"},
      {"two clusters",
       [](MonitorTest& t) { t.cloud->clusters.push_back(MakeCluster()); },
       std::string("WARN Describing DocumentDB cluster with ARN ") +
           kClusterArn + " produced 2 records, expected 1"},
      // Broken answers: the instances would be looked up under no name.
      {"no cluster list",
       [](MonitorTest& t) { t.cloud->no_cluster_list = true; },
       "WARN Failed to describe DocumentDB cluster: the answer holds no "
       "DBClusters list"},
      {"cluster without identifier",
       [](MonitorTest& t) {
         t.cloud->clusters[0].db_cluster_identifier.reset();
       },
       "WARN Failed to describe DocumentDB cluster: the cluster record has "
       "no DBClusterIdentifier"},
  };
  // The cases change the fixture's own fakes, so the hosts, the cloud and the resolver's error are
  // all put back before each one. Otherwise the "no session" error would also stop the cases after
  // it.
  const FakeHosts pristine = hosts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts = pristine;
    *cloud = FakeDocdb();
    cloud->clusters = {MakeCluster()};
    resolver.err = Error();
    Restart();
    c.arrange(*this);
    state->Clear();
    log.Clear();
    EXPECT_FALSE(Run());
    EXPECT_EQ(state->Reports(), std::vector<std::string>{"Error"});
    EXPECT_THAT(log.Tagged(), ElementsAre(c.warning));
    // The known hosts are listed only after the cluster has been described. With no listing there
    // is nothing to compare instances with, so a final failure cannot delete a host.
    EXPECT_EQ(hosts.Count("List:cluster"), 0);
  }
}

// Covers the three outcomes of a reconciliation at once: docs-1 and docs-2 have both host and
// instance, docs-3 has only an instance and must be registered, and "gone" has only a host and
// must be deleted.
TEST_F(MonitorTest, AFullCycleRegistersDeletesAndReportsOK) {
  cloud->instances = {MakeInstance("docs-1"), MakeInstance("docs-2"),
                      MakeInstance("docs-3")};
  AddKnownHost("docs-1", 201);
  AddKnownHost("docs-2", 202);
  AddKnownHost("gone", 203);
  // Copied before the cycle, to show below that a known host goes into the registration exactly as
  // the service listed it.
  const api::Host known1 = hosts.hosts[201];

  ASSERT_TRUE(Run());

  // The cloud is asked for the cluster by ARN, then for its instances.
  ASSERT_EQ(cloud->cluster_calls.size(), 1u);
  EXPECT_EQ(cloud->cluster_calls[0].db_cluster_identifier, kClusterArn);
  EXPECT_FALSE(cloud->cluster_calls[0].filters);
  ASSERT_EQ(cloud->instance_calls.size(), 1u);
  ASSERT_TRUE(cloud->instance_calls[0].filters);
  EXPECT_EQ((*cloud->instance_calls[0].filters)[0].name, "db-cluster-id");
  // The filter takes the identifier from the described cluster record, not the ARN that was used
  // to find the cluster.
  EXPECT_THAT((*cloud->instance_calls[0].filters)[0].values,
              ElementsAre("docs"));
  EXPECT_THAT(resolver.regions, ElementsAre("eu-west-1"));
  // Entries 0 and 1 are the set-up's lookups of the cluster host and its parent, so the listing of
  // the cluster's hosts is the third query.
  EXPECT_EQ(
      hosts.list_params[2],
      (std::vector<api::Params>{
          {{"host", "(^42 and not 42)"}, {"nest", ""}, {"noCache", "true"}}}));

  // One request with all three current instances; the known ones as listed.
  ASSERT_EQ(hosts.registrations.size(), 1u);
  const auto& data = *hosts.registrations[0].data;
  // ReconcileInstances passes on the whole map of current instances once at least one is new, so
  // the two known hosts travel along with docs-3.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(hosts.registrations[0].parent, kParentHost);
  int unchanged = 0;
  // The instance map is sorted by MD5 key, not by name, so entries are told apart by host id and
  // not by position.
  for (const api::HostAgents& e : data) {
    if (e.host.id == 201) {
      EXPECT_EQ(e.host, known1);
      ++unchanged;
    }
    if (e.host.id != 0) {
      EXPECT_FALSE(e.agents);
    }
  }
  // Without this count the loop would also pass if host 201 were not in the request at all.
  EXPECT_EQ(unchanged, 1);

  const std::string key3 = InstanceKey(42, InstanceArn("docs-3"));
  const std::string gone = InstanceKey(42, InstanceArn("gone"));
  EXPECT_EQ(log.Count("INFO", "New cluster instances: docs-3 (" + key3 + ")"),
            1);
  EXPECT_EQ(log.Containing("already known with id"), 2);
  EXPECT_EQ(log.Count("INFO",
                      "Host " + key3 + " registered successfully with id 100"),
            1);
  EXPECT_EQ(log.Count("INFO", "Registration successful for 3 host(s)"), 1);
  EXPECT_EQ(log.Count("INFO", "Deleted host id 203 gone(" + gone + ")"), 1);
  EXPECT_EQ(hosts.Count("Delete:203"), 1);
  EXPECT_EQ(state->Reports(), std::vector<std::string>{"OK"});
  EXPECT_EQ(Drain(vars).size(), 1u);
  EXPECT_EQ(Drain(tags).size(), 1u);
  EXPECT_THAT(Drain(events), IsEmpty());

  // Nothing new, nothing gone: no registration, no deletion, OK again.
  hosts.calls.clear();
  // The same monitor runs again. The host made for docs-3 is now among the known ones, so the text
  // of new instances stays empty and the registration step is not entered.
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 0);
  EXPECT_EQ(hosts.Containing("Delete"), 0);
  EXPECT_EQ(state->Reports().back(), "OK");
}

// Both lists are built with ", " after every entry, and TrimListEnd takes off the last one. The
// capture has to be at debug level, because the monitor skips building the lists below it.
TEST_F(MonitorTest, DebugLinesListHostsAndInstances) {
  LogCapture debug(log::kDebug);
  cloud->instances = {MakeInstance("docs-1")};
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

// The steps share one monitor and their order matters: each expected message names the status of
// the step before. The status is remembered even when the gate is closed, so the second
// "modifying" makes no event and "backing-up" is reported as a change from "modifying".
TEST_F(MonitorTest, StatusGateHoldsTheCycleAndReportsChanges) {
  cloud->instances = {MakeInstance("docs-1")};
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
    cloud->clusters = {MakeCluster(s.status)};
    // An absent status is remembered as empty text. It opens the gate and still counts as a
    // change, which is why the last expected message ends right after "to ".
    if (s.status.empty()) cloud->clusters[0].status.reset();
    hosts.calls.clear();
    state->Clear();
    // Leftover variables are dropped so that the count below belongs to this step alone.
    Drain(vars);
    const uint32_t before = Now();
    ASSERT_TRUE(Run());
    std::vector<std::string> messages;
    for (const api::Event& e : Drain(events)) {
      messages.push_back(e.message);
      EXPECT_EQ(e.type, "DocumentDB cluster status changed");
      EXPECT_EQ(e.level, "info");
      EXPECT_EQ(e.host, kClusterHost);
      EXPECT_EQ(e.uuid.size(), 32u);
      EXPECT_GE(e.start, before);
      EXPECT_LE(e.start, Now());
      EXPECT_EQ(log.Count("INFO", e.message), 1);
    }
    EXPECT_EQ(messages, s.events);
    EXPECT_EQ(hosts.Count("List:cluster"), s.open ? 1 : 0);
    EXPECT_EQ(Drain(vars).size(), s.open ? 1u : 0u);
    // A closed gate ends the cycle with success but before the final Ok(), so a held cycle reports
    // no state, neither good nor bad.
    EXPECT_EQ(state->Reports(), s.open ? std::vector<std::string>{"OK"}
                                       : std::vector<std::string>{});
  }
  // The instance was registered once, in the first cycle.
  EXPECT_EQ(hosts.registrations.size(), 1u);
}

// Three cycles of one monitor: the first fails at the host listing, the second at the instance
// listing, and the third completes. The host "old" has no instance, so a cycle that took a failure
// for an empty list would delete it.
TEST_F(MonitorTest, FailuresLaterInTheCycleAreNotFinal) {
  cloud->instances = {MakeInstance("docs-1")};
  AddKnownHost("old", 201);

  // Known hosts not fetched: Error, no instances asked for, no deletion.
  hosts.Fail("List:cluster", Error("503 Service Unavailable"), 503, 1);
  EXPECT_TRUE(Run());
  EXPECT_EQ(
      log.Count(
          "WARN",
          "Failed to fetch hosts for cluster 42: 503 Service Unavailable"),
      1);
  // Hosts are listed before instances, so a failed host listing ends the cycle before this cloud
  // call.
  EXPECT_TRUE(cloud->instance_calls.empty());

  // Instances not described: Error, nothing registered or deleted.
  cloud->instances_err = Error("InternalFailure");
  state->Clear();
  EXPECT_TRUE(Run());
  EXPECT_EQ(log.Count("WARN",
                      "Failed to describe DocumentDB cluster instances: "
                      "InternalFailure"),
            1);
  EXPECT_EQ(state->Reports(), std::vector<std::string>{"Error"});
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 0);
  EXPECT_EQ(hosts.Count("Delete:201"), 0);

  // The cloud answers again: the cycle completes.
  cloud->instances_err = Error();
  state->Clear();
  EXPECT_TRUE(Run());
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 1);
  // The recorded calls were not cleared between the cycles, so a count of one shows that the two
  // failed cycles deleted nothing.
  EXPECT_EQ(hosts.Count("Delete:201"), 1);
  EXPECT_EQ(state->Reports(), std::vector<std::string>{"OK"});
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
  // Record numbers in the messages start at 1, so damage to instances[1] is reported as record 2.
  // The text "db:docs-1" passes the check for presence and is refused only when the ARN is split.
  const Case cases[] = {
      {"no list", [](FakeDocdb& c) { c.no_instance_list = true; },
       "the answer holds no DBInstances list"},
      {"no ARN", [](FakeDocdb& c) { c.instances[1].db_instance_arn.reset(); },
       "instance record 2 has no DBInstanceArn"},
      {"empty ARN", [](FakeDocdb& c) { c.instances[0].db_instance_arn = ""; },
       "instance record 1 has no DBInstanceArn"},
      {"bad ARN",
       [](FakeDocdb& c) { c.instances[0].db_instance_arn = "db:docs-1"; },
       "instance record 1 has a bad DBInstanceArn: arn: invalid prefix"},
      {"no identifier",
       [](FakeDocdb& c) { c.instances[1].db_instance_identifier.reset(); },
       "instance record 2 has no DBInstanceIdentifier"},
      {"no status",
       [](FakeDocdb& c) { c.instances[0].db_instance_status.reset(); },
       "instance record 1 has no DBInstanceStatus"},
      {"no cluster",
       [](FakeDocdb& c) { c.instances[1].db_cluster_identifier.reset(); },
       "instance record 2 has no DBClusterIdentifier"},
  };
  // Kept aside because every case replaces the whole fake service, and the set-up still needs both
  // hosts.
  const api::Host cluster_host = hosts.hosts[kClusterHost];
  const api::Host parent_host = hosts.hosts[kParentHost];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts = FakeHosts();
    AddKnownHost("docs-1", 201);
    // No instance matches this host in any case, so it would be the first to go if an incomplete
    // answer were used.
    AddKnownHost("gone", 202);
    // MonitorTest's cluster host and parent, for the set-up.
    hosts.hosts[kClusterHost] = cluster_host;
    hosts.hosts[kParentHost] = parent_host;
    hosts.creds[kClusterHost] = {{"arn", kClusterArn}};
    *cloud = FakeDocdb();
    cloud->clusters = {MakeCluster()};
    cloud->instances = {MakeInstance("docs-1"), MakeInstance("docs-2")};
    c.arrange(*cloud);
    state->Clear();
    log.Clear();
    // Two cycles, both expected to succeed as calls while reporting Error: the failure is not
    // final and the description is tried again.
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(
        log.Count("WARN",
                  "Failed to describe DocumentDB cluster instances: " + c.why),
        2);
    EXPECT_EQ(state->Reports(), (std::vector<std::string>{"Error", "Error"}));
    EXPECT_EQ(hosts.Count("RegisterMultiple"), 0);
    EXPECT_EQ(hosts.Containing("Delete"), 0);
  }
  // A well-formed empty list is an answer: the hosts go.
  cloud->instances.clear();
  cloud->no_instance_list = false;
  // Both hosts of the last case are still there, because its cycles stopped before reconciling.
  // With no instances to match, both are deleted.
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts.Containing("Delete"), 2);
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
  // Each case breaks one condition of ForeignInstance. The cluster identifier is compared first,
  // so the other two keep it at "docs" and change only the account or the region inside the ARN.
  const Case cases[] = {
      {"other cluster",
       [](cloud::DBInstance& i) { i.db_cluster_identifier = "other"; },
       R"(it belongs to cluster "other", not "docs")"},
      {"other account",
       [](cloud::DBInstance& i) {
         i.db_instance_arn = "arn:aws:rds:eu-west-1:999999999999:db:x-1";
       },
       R"(its ARN "arn:aws:rds:eu-west-1:999999999999:db:x-1" is not in )"
       "account 123456789012 and region eu-west-1"},
      {"other region",
       [](cloud::DBInstance& i) {
         i.db_instance_arn = "arn:aws:rds:us-east-1:123456789012:db:x-1";
       },
       R"(its ARN "arn:aws:rds:us-east-1:123456789012:db:x-1" is not in )"
       "account 123456789012 and region eu-west-1"},
  };
  const api::Host cluster_host = hosts.hosts[kClusterHost];
  const api::Host parent_host = hosts.hosts[kParentHost];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts = FakeHosts();
    hosts.hosts[kClusterHost] = cluster_host;
    hosts.hosts[kParentHost] = parent_host;
    hosts.creds[kClusterHost] = {
        {"arn", kClusterArn}, {"user", "admin"}, {"pass", "s3cr3t-pw"}};
    AddKnownHost("docs-1", 201);
    cloud::DBInstance foreign = MakeInstance("x-1");
    c.arrange(foreign);
    // A host for it from before: it is not protected by the listing.
    const uint64_t stale = AddKnownHost("x-1", 250);
    // The host gets the key of the changed ARN. Under its old key it would match no listed
    // instance and be deleted anyway, which would prove nothing about foreign instances.
    hosts.hosts[stale].uuid =
        InstanceKey(kClusterHost, foreign.db_instance_arn);
    // The foreign record sits between two of the cluster's own, to show that skipping it does not
    // stop the handling of docs-2 after it.
    cloud->instances = {MakeInstance("docs-1"), foreign,
                        MakeInstance("docs-2")};
    Restart();
    state->Clear();
    log.Clear();
    ASSERT_TRUE(Run(2));
    EXPECT_EQ(
        log.Count("WARN", R"(Skipping DocumentDB instance "x-1": )" + c.why),
        2);
    // docs-2 alone is registered, once.
    ASSERT_EQ(hosts.registrations.size(), 1u);
    for (const api::HostAgents& e : *hosts.registrations[0].data) {
      EXPECT_NE(e.host.name, "x-1");
    }
    // The two entries are the new docs-2 and the known host of docs-1, which is sent along because
    // the request covers all current instances.
    EXPECT_EQ(hosts.registrations[0].data->size(), 2u);
    EXPECT_EQ(hosts.Count("Delete:250"), 1);
    EXPECT_EQ(hosts.Containing("Delete"), 1);
    // A skipped instance is only logged; it does not go through Report, so the cycle still ends in
    // OK.
    EXPECT_EQ(state->Reports(), (std::vector<std::string>{"OK", "OK"}));
  }
}

// Only the status "creating" is singled out. An instance that is "deleting" counts as current, so
// docs-2 keeps its host until the cloud stops listing it.
TEST_F(MonitorTest, InstancesBeingCreatedAreNeitherRegisteredNorDeleted) {
  cloud->instances = {MakeInstance("docs-1", "creating"),
                      MakeInstance("docs-2", "deleting"),
                      MakeInstance("docs-3", "creating")};
  AddKnownHost("docs-1", 201);  // registered before it went back to creating
  AddKnownHost("docs-2", 202);
  ASSERT_TRUE(Run());
  EXPECT_EQ(log.Count("INFO", "Cluster instance docs-1 is being created"), 1);
  EXPECT_EQ(log.Count("INFO", "Cluster instance docs-3 is being created"), 1);
  // docs-3 has no host and is not registered; docs-1 keeps its host.
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 0);
  EXPECT_EQ(hosts.Containing("Delete"), 0);
  EXPECT_EQ(state->Reports(), std::vector<std::string>{"OK"});
}

TEST_F(MonitorTest, HostsOfOtherTypesAndDeletedHostsAreNotManaged) {
  cloud->instances = {MakeInstance("docs-1")};
  // Each entry fails a different filter of GetClusterHosts: 301 by type, 302 by a status other
  // than 0, 303 by its deletion time. Status and deletion are tested first and drop the host
  // silently; only a wrong type is logged.
  hosts.extra_listed = {
      {.id = 301,
       .uuid = "u-mongo",
       .cluster = 42,
       .name = "m1",
       .type = "mongo"},
      // Its instance is still in the cloud, but a deleted host is not known:
      // the instance counts as new.
      {.id = 302,
       .uuid = InstanceKey(42, InstanceArn("docs-1")),
       .cluster = 42,
       .name = "docs-1",
       .type = "docdb",
       .status = 1},
      {.id = 303,
       .uuid = "u-del",
       .deleted = 5,
       .cluster = 42,
       .name = "x",
       .type = "docdb"},
  };
  ASSERT_TRUE(Run(2));
  EXPECT_EQ(
      log.Count("WARN", "Unexpected host type mongo for host m1(u-mongo)"), 2);
  // Hosts 301 and 303 match no instance, yet they stay, because deletion looks only at hosts that
  // passed the filters.
  EXPECT_EQ(hosts.Containing("Delete"), 0);
  // Registered in the first cycle, known (by its new host) in the second.
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 1);
  // An id of 0 shows that docs-1 went in as a new host and did not take over the id of the
  // filtered host 302.
  EXPECT_EQ((*hosts.registrations[0].data)[0].host.id, 0u);
}

TEST_F(MonitorTest, ALaterHostWithTheSameUuidWins) {
  // With no instances every known host is deleted, so the deleted id reveals which of the twins
  // the map kept.
  cloud->instances = {};
  AddKnownHost("docs-1", 201);
  api::Host twin = hosts.hosts[201];
  twin.id = 299;
  hosts.extra_listed = {twin};
  ASSERT_TRUE(Run());
  // Only the later of the two is known, and only it is deleted.
  EXPECT_EQ(hosts.Count("Delete:299"), 1);
  EXPECT_EQ(hosts.Count("Delete:201"), 0);
}

TEST_F(MonitorTest, CloudClientIsRemadeOnlyWhenTheRegionMoves) {
  ASSERT_TRUE(Run());
  cloud->instances_err = Error("later failure");  // the cycle fails late
  // The ARN is remembered as soon as the cluster is described, so a cycle that fails later does
  // not cause a new client.
  ASSERT_TRUE(Run());
  EXPECT_THAT(resolver.regions, ElementsAre("eu-west-1"));

  hosts.creds[42]["arn"] = "arn:aws:rds:us-east-2:123456789012:cluster:docs";
  // The first of these cycles sees the region change and resolves again; the second finds the same
  // region and keeps that client.
  ASSERT_TRUE(Run(2));
  EXPECT_THAT(resolver.regions, ElementsAre("eu-west-1", "us-east-2"));
  EXPECT_EQ(cloud->cluster_calls.back().db_cluster_identifier,
            "arn:aws:rds:us-east-2:123456789012:cluster:docs");
}

TEST_F(MonitorTest, RunRunsACycleOnEveryTickUntilClosed) {
  cloud->instances = {MakeInstance("docs-1")};
  // The monitor runs on its own thread, and the fakes are read only after join(), when that thread
  // no longer touches them.
  std::thread task([this] { Monitor().Run(); });
  // Each send waits until the previous tick was taken.
  for (int i = 0; i < 3; ++i) subs->ticks->Send(TickTime{});
  subs->ticks->Close();
  task.join();
  // A closed queue still hands over the tick it holds.
  EXPECT_EQ(cloud->cluster_calls.size(), 3u);
  // Run has already done the set-up, so RunCycle does not repeat it and the period is set once for
  // all three cycles.
  EXPECT_EQ(subs->periods.size(), 1u);
  EXPECT_EQ(state->Reports().back(), "OK");
}

TEST_F(MonitorTest, RunReturnsOnAFinalFailure) {
  std::thread task([this] { Monitor().Run(); });
  hosts.creds[42].erase("arn");
  // The set-up does not read credentials, so a tick is needed to start the cycle that finds no
  // ARN.
  subs->ticks->Send(TickTime{});
  task.join();  // returns with the tick queue still open
  // Rules out the other way for Run to return, a closed queue, so the false from RunCycle must
  // have ended it.
  EXPECT_FALSE(subs->ticks->Closed());
  EXPECT_EQ(state->Reports(), std::vector<std::string>{"Error"});
}

// Values from the service and the cloud go into log lines with their
// control characters escaped: a line break in a host type or name, an
// instance identifier, a tag or a status cannot start a line of its own.
TEST_F(MonitorTest, PeerValuesCannotForgeLogLines) {
  LogCapture debug(log::kDebug);
  const std::string forged = "\n2026/12/17 10:00:00 [FATAL] forged";
  const std::string shown = "\\n2026/12/17 10:00:00 [FATAL] forged";
  cloud->instances = {MakeInstance("docs-1" + forged),
                      MakeInstance("docs-2" + forged, "creating")};
  cloud->tags = {{.key = "k" + forged, .value = "v"}};
  AddKnownHost("gone", 203);
  hosts.hosts[203].name = "gone" + forged;
  hosts.extra_listed = {{.id = 301,
                         .uuid = "u\r",
                         .cluster = 42,
                         .name = "m" + forged,
                         .type = "mongo" + forged}};
  ASSERT_TRUE(Run());
  // The second cycle carries the line break in the cluster status. The gate lets this unfamiliar
  // status through, so the messages logged once per cycle are expected twice below.
  cloud->clusters = {MakeCluster("available" + forged)};
  ASSERT_TRUE(Run());

  for (const std::string& line : debug.Raw()) {
    // The one line break allowed is the one that ends the log line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  // The key is made from the ARN as the cloud gave it, line break included; escaping applies to
  // the log text and never to the data.
  const std::string key1 = InstanceKey(42, InstanceArn("docs-1" + forged));
  const std::string gone = InstanceKey(42, InstanceArn("gone"));
  EXPECT_EQ(debug.Count("WARN", "Unexpected host type mongo" + shown +
                                    " for host m" + shown + "(u\\r)"),
            2);
  EXPECT_EQ(debug.Count("INFO", "Cluster instance docs-2" + shown +
                                    " is being created"),
            2);
  // Logged once, because the instance has a host by the second cycle; the deletion below is
  // likewise done only in the first.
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
