// The cluster's attributes as variables, its cloud tags as a tag source,
// and the tag pattern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cluster/monitor.h"
#include "cluster/text.h"
#include "core/gotext.h"
#include "support/cluster_fixtures.h"

namespace ox::cluster::testing {
namespace {

using ::testing::IsEmpty;

TEST(ClusterVariablesTest, EveryAttributeInItsTextForm) {
  cloud::DBCluster c = MakeCluster("available");
  c.backup_retention_period = 7;
  // The fraction .250 is there to be dropped: the expected text ends in 12:38:05Z.
  c.cluster_create_time = *gotext::ParseRFC3339("2023-08-28T12:38:05.250Z");
  c.latest_restorable_time = *gotext::ParseRFC3339("2024-03-04T09:41:07Z");
  c.db_cluster_parameter_group = "default.docdb5.0";
  c.db_subnet_group = "default";
  c.db_cluster_resource_id = "cluster-ABC";
  c.deletion_protection = true;
  c.endpoint = "docs.cluster-x.eu-west-1.docdb.amazonaws.com";
  c.reader_endpoint = "docs.cluster-ro-x.eu-west-1.docdb.amazonaws.com";
  c.engine = "docdb";
  c.engine_version = "5.0.0";
  c.hosted_zone_id = "ZNKXH85TT8WVW";
  c.master_username = "master";
  c.multi_az = false;
  c.port = 27017;
  c.storage_encrypted = true;
  // Only "b" is flagged as writer. "c" has no flag at all, which must count as not being the
  // writer.
  c.db_cluster_members = std::vector<cloud::DBClusterMember>{
      {.db_instance_identifier = "a", .is_cluster_writer = false},
      {.db_instance_identifier = "b", .is_cluster_writer = true},
      {.db_instance_identifier = "c"}};
  // Comparing the whole map catches an extra or missing key as well as a wrong value. The ARN,
  // identifier and status come from MakeCluster.
  EXPECT_EQ(
      ClusterVariables(c),
      (api::StringMap{
          {"docdb.BackupRetentionPeriod", "7"},
          {"docdb.ClusterCreateTime", "2023-08-28T12:38:05Z"},
          {"docdb.DBClusterArn", kClusterArn},
          {"docdb.DBClusterIdentifier", "docs"},
          {"docdb.DBClusterMembers", "a, b, c"},
          {"docdb.DBClusterParameterGroup", "default.docdb5.0"},
          {"docdb.DBClusterWriter", "b"},
          {"docdb.DBSubnetGroup", "default"},
          {"docdb.DbClusterResourceId", "cluster-ABC"},
          {"docdb.DeletionProtection", "true"},
          {"docdb.Endpoint", "docs.cluster-x.eu-west-1.docdb.amazonaws.com"},
          {"docdb.Engine", "docdb"},
          {"docdb.EngineVersion", "5.0.0"},
          {"docdb.HostedZoneId", "ZNKXH85TT8WVW"},
          {"docdb.LatestRestorableTime", "2024-03-04T09:41:07Z"},
          {"docdb.MasterUsername", "master"},
          {"docdb.MultiAZ", "false"},
          {"docdb.Port", "27017"},
          {"docdb.ReaderEndpoint",
           "docs.cluster-ro-x.eu-west-1.docdb.amazonaws.com"},
          {"docdb.Status", "available"},
          {"docdb.StorageEncrypted", "true"},
      }));
}

TEST(ClusterVariablesTest, AbsentFieldsTakeTheirZeroForms) {
  // A cluster with no field set still yields its keys, so a reader can tell a zero value from a
  // missing variable only for the writer.
  const api::StringMap v = ClusterVariables(cloud::DBCluster{});
  EXPECT_EQ(v.size(), 20u);  // everything but the writer
  EXPECT_FALSE(v.contains("docdb.DBClusterWriter"));
  EXPECT_EQ(v.at("docdb.ClusterCreateTime"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v.at("docdb.LatestRestorableTime"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v.at("docdb.Port"), "0");
  EXPECT_EQ(v.at("docdb.BackupRetentionPeriod"), "0");
  EXPECT_EQ(v.at("docdb.MultiAZ"), "false");
  EXPECT_EQ(v.at("docdb.DBClusterArn"), "");
  EXPECT_EQ(v.at("docdb.DBClusterMembers"), "");

  // Several writers: the last one wins; an absent identifier is empty.
  cloud::DBCluster c;
  // The loop builds "a, , c, " from these three and the trim removes just the last separator, so
  // the gap in the middle stays.
  c.db_cluster_members = std::vector<cloud::DBClusterMember>{
      {.db_instance_identifier = "a", .is_cluster_writer = true},
      {.is_cluster_writer = false},
      {.db_instance_identifier = "c", .is_cluster_writer = true}};
  const api::StringMap w = ClusterVariables(c);
  EXPECT_EQ(w.at("docdb.DBClusterWriter"), "c");
  EXPECT_EQ(w.at("docdb.DBClusterMembers"), "a, , c");
}

TEST(TagPatternTest, MatchesLikeTheRegularExpression) {
  const std::regex re("^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$");
  // The cases cover a lone word, an empty side of "=", a second "=", characters outside the set,
  // bytes beyond ASCII and a trailing newline, which must not slip past the "$".
  const char* cases[] = {"env=prod",
                         "a=b",
                         "k.1,x:y_z#-=v.2",
                         "Name=my cluster",
                         "team=",
                         "=v",
                         "=",
                         "",
                         "a=b=c",
                         "path=/x",
                         "mail=a@b",
                         "k",
                         "caf\xc3\xa9=x",
                         "a=b\n",
                         "tab\t=x",
                         "ok=1,2:3"};
  for (const char* text : cases) {
    EXPECT_EQ(MatchesTagPattern(text), std::regex_match(text, re)) << text;
  }
  // A value far longer than the cloud allows is still judged, not crashed on.
  EXPECT_TRUE(MatchesTagPattern("k=" + std::string(1 << 20, 'v')));
}

// Text made only of separators has no character to keep and comes back empty, like empty input.
TEST(TextTest, TrimListEnd) {
  EXPECT_EQ(TrimListEnd("a (k1), b (k2), "), "a (k1), b (k2)");
  EXPECT_EQ(TrimListEnd(", , "), "");
  EXPECT_EQ(TrimListEnd(""), "");
}

TEST_F(MonitorTest, TagsThatFitThePatternBecomeTheCloudTagSource) {
  // Two of the six fit. "my cluster" has a blank, "a@b" has an "@", and "team" and "path" have
  // nothing after the "=".
  cloud->tags = {{.key = "env", .value = "prod"},
                 {.key = "Name", .value = "my cluster"},
                 {.key = "team", .value = ""},
                 {.key = "owner", .value = "a@b"},
                 {.key = "path"},
                 {.key = "tier", .value = "gold"}};
  ASSERT_TRUE(Run());
  // One run asks for the tags once, by the cluster's ARN and without filters.
  ASSERT_EQ(cloud->tag_calls.size(), 1u);
  EXPECT_EQ(cloud->tag_calls[0].resource_name, kClusterArn);
  EXPECT_FALSE(cloud->tag_calls[0].filters);
  auto payloads = Drain(tags);
  ASSERT_EQ(payloads.size(), 1u);
  // The accepted tags keep the order in which the cloud listed them.
  EXPECT_EQ(payloads[0].additions,
            (std::vector<api::Tag>{{"env", "prod"}, {"tier", "gold"}}));
  // This path only fills additions; removals stay absent.
  EXPECT_FALSE(payloads[0].removals);
  // "path" had no value at all, yet it is logged as "path=", just as "team" with its empty value
  // is.
  for (const char* skipped :
       {"Name=my cluster", "team=", "owner=a@b", "path="}) {
    EXPECT_EQ(log.Count("WARN", std::string("tag ") + skipped + " skipped"), 1);
  }
  EXPECT_EQ(log.Count("INFO", "Total tag(s) skipped: 4"), 1);

  // No tag passes: the payload still goes, without additions.
  cloud->tags = {{.key = "a b", .value = "c"}};
  ASSERT_TRUE(Run());
  // The first payload was drained above, so the one found here belongs to the second run.
  payloads = Drain(tags);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_FALSE(payloads[0].additions);
}

// The tags are listed after the variables are sent and before the hosts are registered, so a
// failure in between shows whether the rest of the cycle goes on.
TEST_F(MonitorTest, TagListingFailureDoesNotStopTheCycle) {
  cloud->tags_err = Error("AccessDenied");
  cloud->instances = {MakeInstance("docs-1")};
  ASSERT_TRUE(Run());
  // The error is reported with error severity but appears in the log at WARN, with the wrapping
  // text in front of the cloud's own message.
  EXPECT_EQ(
      log.Count("WARN", "Failed to list DocumentDB cluster tags: AccessDenied"),
      1);
  // A failed listing queues no payload, not even an empty one.
  EXPECT_THAT(Drain(tags), IsEmpty());
  EXPECT_EQ(Drain(vars).size(), 1u);  // sent before the tags
  // The instance docs-1 is still registered after the failure.
  EXPECT_EQ(hosts.registrations.size(), 1u);
  // The failure is reported first, and the same run then ends with OK.
  EXPECT_EQ(state->Reports(), (std::vector<std::string>{"Error", "OK"}));
}

TEST_F(MonitorTest, WithoutATagQueueTheCloudIsNotAskedForTags) {
  // Must be cleared before Run, since SendClusterTags returns early on a null queue and so makes
  // no cloud call. The variables have a queue of their own and still go out.
  deps.tags = nullptr;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(cloud->tag_calls.empty());
  EXPECT_EQ(Drain(vars).size(), 1u);
}

}  // namespace
}  // namespace ox::cluster::testing
