// The agent's resolver: a DocdbService for a region over the cloud's
// DocumentDB client, every operation reaching the cloud as itself.
#include "cluster/services.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/random.h"
#include "support/cloud_keys.h"
#include "support/fake_transport.h"

namespace ox::cluster {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// An answer of the Query protocol holding `result`.
std::string Answer(std::string_view op, std::string_view result) {
  // The operation name fills four places and the payload one: op "ListTagsForResource" with result
  // "x" gives
  // <ListTagsForResourceResponse><ListTagsForResourceResult>x</ListTagsForResourceResult></ListTagsForResourceResponse>.
  return fmt::format("<{0}Response><{0}Result>{1}</{0}Result></{0}Response>",
                     op, result);
}

TEST(AwsDocdbResolverTest, ServesEachOperationThroughTheCloudClient) {
  cloud::testing::AwsEnv env;  // no endpoint override of the developer's
  // The options carry plain pointers to the transport and the random source, so both are declared
  // before the resolver and outlive it.
  testsupport::FakeTransport t;
  cloud::FixedRandom no_jitter(0.0);
  cloud::DocdbClientOptions opts;
  opts.credentials = std::make_shared<cloud::testing::StaticCredentials>(
      cloud::testing::ExampleCredentials());
  opts.transport = &t;
  opts.random = &no_jitter;
  AwsDocdbResolver resolver(opts);

  // The client's own error, and nothing sent.
  Result<std::shared_ptr<DocdbService>> bad =
      resolver.Resolve("us-east-1/../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(invalid region name "us-east-1/../x")");
  EXPECT_THAT(t.Requests(), IsEmpty());

  Result<std::shared_ptr<DocdbService>> svc = resolver.Resolve("eu-west-1");
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  // The four answers are queued in the order the calls below use them up. Moving a call without
  // moving its answer would hand it the XML of another operation.
  t.Respond(200, Answer("DescribeDBClusters",
                        "<DBClusters><DBCluster><DBClusterIdentifier>docs"
                        "</DBClusterIdentifier></DBCluster></DBClusters>"));
  // The Marker in this first page makes the client ask again, so the single DescribeDBInstances
  // call takes this answer and the next one.
  t.Respond(200, Answer("DescribeDBInstances",
                        "<Marker>p2</Marker><DBInstances><DBInstance>"
                        "<DBInstanceIdentifier>docs-1</DBInstanceIdentifier>"
                        "</DBInstance></DBInstances>"));
  t.Respond(200, Answer("DescribeDBInstances",
                        "<DBInstances><DBInstance>"
                        "<DBInstanceIdentifier>docs-2</DBInstanceIdentifier>"
                        "</DBInstance></DBInstances>"));
  t.Respond(200, Answer("ListTagsForResource",
                        "<TagList><Tag><Key>env</Key><Value>prod</Value>"
                        "</Tag></TagList>"));

  auto clusters = (*svc)->DescribeDBClusters({.db_cluster_identifier = "docs"});
  // Asserted rather than expected, because the lines that follow dereference the result and its
  // list.
  ASSERT_TRUE(clusters.has_value()) << clusters.error().Message();
  ASSERT_EQ(clusters->db_clusters->size(), 1u);
  EXPECT_EQ(clusters->db_clusters->front().db_cluster_identifier, "docs");

  // Both pages, as the client reads them.
  auto instances = (*svc)->DescribeDBInstances({});
  ASSERT_TRUE(instances.has_value()) << instances.error().Message();
  ASSERT_EQ(instances->db_instances->size(), 2u);
  EXPECT_EQ(instances->db_instances->at(1).db_instance_identifier, "docs-2");
  // The merged list carries no marker: the second page had none, which is what ended the paging.
  EXPECT_EQ(instances->marker, std::nullopt);

  auto tags = (*svc)->ListTagsForResource({.resource_name = "arn:x"});
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  ASSERT_EQ(tags->tag_list->size(), 1u);
  EXPECT_EQ(tags->tag_list->front().value, "prod");

  const std::vector<net::Request> sent = t.Requests();
  // Three calls make four requests, since the instance listing was sent once for each page.
  const std::vector<std::string_view> actions = {
      "DescribeDBClusters", "DescribeDBInstances", "DescribeDBInstances",
      "ListTagsForResource"};
  // Stops the test on a mismatch, since the loop indexes `actions` by the position in `sent`.
  ASSERT_EQ(sent.size(), actions.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // The region given to Resolve ends up in the host name. DocumentDB's management calls go to
    // the RDS endpoint.
    EXPECT_EQ(sent[i].url.String(), "https://rds.eu-west-1.amazonaws.com/");
    // The "&" closes the action's value, so a longer operation name with the same beginning would
    // not pass. A request without a body is compared as empty text and fails.
    EXPECT_THAT(sent[i].body.value_or(""),
                StartsWith(fmt::format("Action={}&", actions[i])));
  }

  // A failure comes back as the client reports it.
  t.Respond(403,
            "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no"
            "</Message></Error></ErrorResponse>");
  auto denied = (*svc)->DescribeDBClusters({});
  // The message is the Code and the Message of the XML body joined by ": ", with nothing added by
  // the adapter.
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "AccessDenied: no");
}

}  // namespace
}  // namespace ox::cluster
