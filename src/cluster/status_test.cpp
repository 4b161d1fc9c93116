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
  c.BackupRetentionPeriod = 7;
  c.ClusterCreateTime = *gotext::ParseRFC3339("2023-08-28T12:38:05.250Z");
  c.LatestRestorableTime = *gotext::ParseRFC3339("2024-03-04T09:41:07Z");
  c.DBClusterParameterGroup = "default.docdb5.0";
  c.DBSubnetGroup = "default";
  c.DbClusterResourceId = "cluster-ABC";
  c.DeletionProtection = true;
  c.Endpoint = "docs.cluster-x.eu-west-1.docdb.amazonaws.com";
  c.ReaderEndpoint = "docs.cluster-ro-x.eu-west-1.docdb.amazonaws.com";
  c.Engine = "docdb";
  c.EngineVersion = "5.0.0";
  c.HostedZoneId = "ZNKXH85TT8WVW";
  c.MasterUsername = "master";
  c.MultiAZ = false;
  c.Port = 27017;
  c.StorageEncrypted = true;
  c.DBClusterMembers = std::vector<cloud::DBClusterMember>{
      {.DBInstanceIdentifier = "a", .IsClusterWriter = false},
      {.DBInstanceIdentifier = "b", .IsClusterWriter = true},
      {.DBInstanceIdentifier = "c"}};
  EXPECT_EQ(
      clusterVariables(c),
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
  const api::StringMap v = clusterVariables(cloud::DBCluster{});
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
  c.DBClusterMembers = std::vector<cloud::DBClusterMember>{
      {.DBInstanceIdentifier = "a", .IsClusterWriter = true},
      {.IsClusterWriter = false},
      {.DBInstanceIdentifier = "c", .IsClusterWriter = true}};
  const api::StringMap w = clusterVariables(c);
  EXPECT_EQ(w.at("docdb.DBClusterWriter"), "c");
  EXPECT_EQ(w.at("docdb.DBClusterMembers"), "a, , c");
}

TEST(TagPatternTest, MatchesLikeTheRegularExpression) {
  const std::regex re("^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$");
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

TEST(TextTest, TrimListEnd) {
  EXPECT_EQ(TrimListEnd("a (k1), b (k2), "), "a (k1), b (k2)");
  EXPECT_EQ(TrimListEnd(", , "), "");
  EXPECT_EQ(TrimListEnd(""), "");
}

TEST_F(MonitorTest, TagsThatFitThePatternBecomeTheCloudTagSource) {
  cloud_->tags = {{.Key = "env", .Value = "prod"},
                  {.Key = "Name", .Value = "my cluster"},
                  {.Key = "team", .Value = ""},
                  {.Key = "owner", .Value = "a@b"},
                  {.Key = "path"},
                  {.Key = "tier", .Value = "gold"}};
  ASSERT_TRUE(Run());
  ASSERT_EQ(cloud_->tagCalls.size(), 1u);
  EXPECT_EQ(cloud_->tagCalls[0].ResourceName, kClusterArn);
  EXPECT_FALSE(cloud_->tagCalls[0].Filters);
  auto payloads = Drain(tags_);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].Additions,
            (std::vector<api::Tag>{{"env", "prod"}, {"tier", "gold"}}));
  EXPECT_FALSE(payloads[0].Removals);
  for (const char* skipped :
       {"Name=my cluster", "team=", "owner=a@b", "path="}) {
    EXPECT_EQ(log_.Count("WARN", std::string("tag ") + skipped + " skipped"),
              1);
  }
  EXPECT_EQ(log_.Count("INFO", "Total tag(s) skipped: 4"), 1);

  // No tag passes: the payload still goes, without additions.
  cloud_->tags = {{.Key = "a b", .Value = "c"}};
  ASSERT_TRUE(Run());
  payloads = Drain(tags_);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_FALSE(payloads[0].Additions);
}

TEST_F(MonitorTest, TagListingFailureDoesNotStopTheCycle) {
  cloud_->tagsErr = Error("AccessDenied");
  cloud_->instances = {MakeInstance("docs-1")};
  ASSERT_TRUE(Run());
  EXPECT_EQ(log_.Count("WARN",
                       "Failed to list DocumentDB cluster tags: AccessDenied"),
            1);
  EXPECT_THAT(Drain(tags_), IsEmpty());
  EXPECT_EQ(Drain(vars_).size(), 1u);  // sent before the tags
  EXPECT_EQ(hosts_.registrations.size(), 1u);
  EXPECT_EQ(state_->Reports(), (std::vector<std::string>{"Error", "OK"}));
}

TEST_F(MonitorTest, WithoutATagQueueTheCloudIsNotAskedForTags) {
  deps_.tags = nullptr;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(cloud_->tagCalls.empty());
  EXPECT_EQ(Drain(vars_).size(), 1u);
}

}  // namespace
}  // namespace ox::cluster::testing
