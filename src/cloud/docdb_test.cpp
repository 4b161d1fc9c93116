// DocumentDB: request bodies against botocore's serializer, answers against
// botocore's parser, paging, and the client with the agent's defaults end
// to end against the sandbox.
#include "cloud/docdb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/paging.h"
#include "sandbox/sandbox.h"
#include "support/cloud_fixtures.h"

namespace ox::cloud {
namespace {

using testing::AwsEnv;
using testing::ExampleCredentials;
using testing::FakeTransport;
using testing::OJson;
using testing::StaticCredentials;

// The options carry the plain address of t, so the transport has to outlive a client made from
// them. The tests keep it as a local declared ahead of the client.
DocdbClientOptions Options(FakeTransport& t) {
  DocdbClientOptions o;
  o.credentials = std::make_shared<StaticCredentials>(ExampleCredentials());
  o.transport = &t;
  // No back-off between attempts.
  static FixedRandom no_jitter(0.0);
  // The options take a pointer, so the generator is a function-local static: it still exists after
  // this function returns, and the clients made here share it.
  o.random = &no_jitter;
  return o;
}

// Builds a client whose requests go to t, where a test scripts the answers and later inspects what
// was sent. The EXPECT marks the test as failed if the client can't be made from these options.
std::shared_ptr<DocdbClient> Client(FakeTransport& t) {
  Result<std::shared_ptr<DocdbClient>> c =
      NewDocdbClient("us-east-1", Options(t));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// ---- records as botocore's parser writes them ------------------------

using nlohmann::json;

json J(const std::string& v) { return v; }
json J(int64_t v) { return v; }
// Without this overload a bool would convert to int64_t and come out as the number 1, which does
// not compare equal to JSON true.
json J(bool v) { return v; }
// Times become an object with a microsecond count, so both sides compare as integers and no date
// format is involved. The sample cluster's 1709058165012 ms, for instance, gives {"epoch_us":
// 1709058165012000}.
json J(const Time& t) {
  return {{"epoch_us", std::chrono::duration_cast<std::chrono::microseconds>(
                           t.time_since_epoch())
                           .count()}};
}
// These declarations have to stand before Put and the vector template. Both call J on a type that
// depends on T, so ordinary lookup finds just the overloads declared above them, and
// argument-dependent lookup does not reach into an unnamed namespace. A new nested record type
// needs its line here as well.
template <typename T>
json J(const std::vector<T>& v);
json J(const DBClusterMember& m);
json J(const VpcSecurityGroupMembership& m);
json J(const DBClusterRole& m);
json J(const Endpoint& e);
json J(const AvailabilityZone& a);
json J(const Subnet& s);
json J(const DBSubnetGroup& g);
json J(const PendingCloudwatchLogsExports& p);
json J(const PendingModifiedValues& p);
json J(const DBInstanceStatusInfo& s);
json J(const Tag& t);
json J(const DBCluster& x);
json J(const DBInstance& x);

// Writes the key only when the field is set. An absent element therefore leaves no key at all,
// while a list that is present but empty still appears as [], and the comparison with botocore can
// tell the two apart.
template <typename T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = J(*v);
}
template <typename T>
json J(const std::vector<T>& v) {
  // Starting from array() matters for an empty vector: a default json value is null, not [].
  json a = json::array();
  for (const T& x : v) a.push_back(J(x));
  return a;
}

// Relies on the enclosing function naming its result j and its parameter x. It expands to a call
// expression without a semicolon, which is why the uses below can be chained with commas.
#define F(key, field) Put(j, key, x.field)

json J(const DBClusterMember& x) {
  // Starting from object() makes a record with no field set come out as {} rather than null. The
  // other record overloads do the same.
  json j = json::object();
  F("DBInstanceIdentifier", db_instance_identifier),
      F("IsClusterWriter", is_cluster_writer),
      F("DBClusterParameterGroupStatus", db_cluster_parameter_group_status),
      F("PromotionTier", promotion_tier);
  return j;
}
json J(const VpcSecurityGroupMembership& x) {
  json j = json::object();
  F("VpcSecurityGroupId", vpc_security_group_id), F("Status", status);
  return j;
}
json J(const DBClusterRole& x) {
  json j = json::object();
  F("RoleArn", role_arn), F("Status", status);
  return j;
}
json J(const Endpoint& x) {
  json j = json::object();
  F("Address", address), F("Port", port), F("HostedZoneId", hosted_zone_id);
  return j;
}
json J(const AvailabilityZone& x) {
  json j = json::object();
  F("Name", name);
  return j;
}
json J(const Subnet& x) {
  json j = json::object();
  F("SubnetIdentifier", subnet_identifier),
      F("SubnetAvailabilityZone", subnet_availability_zone),
      F("SubnetStatus", subnet_status);
  return j;
}
// Subnets shows how the overloads nest: Put calls the vector template, which calls J(Subnet) for
// the items, which in turn reaches J(AvailabilityZone) through the zone field.
json J(const DBSubnetGroup& x) {
  json j = json::object();
  F("DBSubnetGroupName", db_subnet_group_name),
      F("DBSubnetGroupDescription", db_subnet_group_description),
      F("VpcId", vpc_id), F("SubnetGroupStatus", subnet_group_status),
      F("Subnets", subnets), F("DBSubnetGroupArn", db_subnet_group_arn);
  return j;
}
json J(const PendingCloudwatchLogsExports& x) {
  json j = json::object();
  F("LogTypesToEnable", log_types_to_enable),
      F("LogTypesToDisable", log_types_to_disable);
  return j;
}
// Pending values stay in an object of their own, so a pending DBInstanceClass does not collide
// with the current one that J(DBInstance) writes under the same key.
json J(const PendingModifiedValues& x) {
  json j = json::object();
  F("DBInstanceClass", db_instance_class),
      F("AllocatedStorage", allocated_storage),
      F("MasterUserPassword", master_user_password), F("Port", port),
      F("BackupRetentionPeriod", backup_retention_period),
      F("MultiAZ", multi_az), F("EngineVersion", engine_version),
      F("LicenseModel", license_model), F("Iops", iops),
      F("DBInstanceIdentifier", db_instance_identifier),
      F("StorageType", storage_type),
      F("CACertificateIdentifier", ca_certificate_identifier),
      F("DBSubnetGroupName", db_subnet_group_name),
      F("PendingCloudwatchLogsExports", pending_cloudwatch_logs_exports);
  return j;
}
json J(const DBInstanceStatusInfo& x) {
  json j = json::object();
  F("StatusType", status_type), F("Normal", normal), F("Status", status),
      F("Message", message);
  return j;
}
json J(const Tag& x) {
  json j = json::object();
  F("Key", key), F("Value", value);
  return j;
}
// The keys are the wire names and must match to the letter, including uneven spellings such as
// DbClusterResourceId next to DBClusterArn. A field added to the record needs an entry here and
// one in its XmlRecord table. If either is forgotten while the sample holds that element, the
// comparison with botocore fails.
json J(const DBCluster& x) {
  json j = json::object();
  F("AvailabilityZones", availability_zones),
      F("BackupRetentionPeriod", backup_retention_period),
      F("DBClusterIdentifier", db_cluster_identifier),
      F("DBClusterParameterGroup", db_cluster_parameter_group),
      F("DBSubnetGroup", db_subnet_group), F("Status", status),
      F("PercentProgress", percent_progress),
      F("EarliestRestorableTime", earliest_restorable_time),
      F("Endpoint", endpoint), F("ReaderEndpoint", reader_endpoint),
      F("MultiAZ", multi_az), F("Engine", engine),
      F("EngineVersion", engine_version),
      F("LatestRestorableTime", latest_restorable_time), F("Port", port),
      F("MasterUsername", master_username),
      F("PreferredBackupWindow", preferred_backup_window),
      F("PreferredMaintenanceWindow", preferred_maintenance_window),
      F("ReplicationSourceIdentifier", replication_source_identifier),
      F("ReadReplicaIdentifiers", read_replica_identifiers),
      F("DBClusterMembers", db_cluster_members),
      F("VpcSecurityGroups", vpc_security_groups),
      F("HostedZoneId", hosted_zone_id),
      F("StorageEncrypted", storage_encrypted), F("KmsKeyId", kms_key_id),
      F("DbClusterResourceId", db_cluster_resource_id),
      F("DBClusterArn", db_cluster_arn), F("AssociatedRoles", associated_roles),
      F("CloneGroupId", clone_group_id),
      F("ClusterCreateTime", cluster_create_time),
      F("EnabledCloudwatchLogsExports", enabled_cloudwatch_logs_exports),
      F("DeletionProtection", deletion_protection);
  return j;
}
// An instance has no port key of its own; the port sits inside Endpoint, unlike in a cluster,
// where Port stands beside Endpoint. The order of entries has no effect on the comparison, because
// JSON objects compare by key.
json J(const DBInstance& x) {
  json j = json::object();
  F("DBInstanceIdentifier", db_instance_identifier),
      F("DBInstanceClass", db_instance_class), F("Engine", engine),
      F("DBInstanceStatus", db_instance_status), F("Endpoint", endpoint),
      F("InstanceCreateTime", instance_create_time),
      F("PreferredBackupWindow", preferred_backup_window),
      F("BackupRetentionPeriod", backup_retention_period),
      F("VpcSecurityGroups", vpc_security_groups),
      F("AvailabilityZone", availability_zone),
      F("DBSubnetGroup", db_subnet_group),
      F("PreferredMaintenanceWindow", preferred_maintenance_window),
      F("PendingModifiedValues", pending_modified_values),
      F("LatestRestorableTime", latest_restorable_time),
      F("EngineVersion", engine_version),
      F("AutoMinorVersionUpgrade", auto_minor_version_upgrade),
      F("PubliclyAccessible", publicly_accessible),
      F("StatusInfos", status_infos),
      F("DBClusterIdentifier", db_cluster_identifier),
      F("StorageEncrypted", storage_encrypted), F("KmsKeyId", kms_key_id),
      F("DbiResourceId", dbi_resource_id),
      F("CACertificateIdentifier", ca_certificate_identifier),
      F("CopyTagsToSnapshot", copy_tags_to_snapshot),
      F("PromotionTier", promotion_tier), F("DBInstanceArn", db_instance_arn),
      F("EnabledCloudwatchLogsExports", enabled_cloudwatch_logs_exports);
  return j;
}
// The three answer records below are not declared further up, since the tests call J on them
// directly and no template reaches them.
json J(const DescribeDBClustersOutput& x) {
  json j = json::object();
  F("Marker", marker), F("DBClusters", db_clusters);
  return j;
}
json J(const DescribeDBInstancesOutput& x) {
  json j = json::object();
  F("Marker", marker), F("DBInstances", db_instances);
  return j;
}
json J(const ListTagsForResourceOutput& x) {
  json j = json::object();
  F("TagList", tag_list);
  return j;
}
#undef F

// Every DocumentDB sample of the wire notes, read by us and by botocore's
// own parser, gives the same record: each field of the model, with
// unknown elements dropped.
TEST(DocdbTest, ParsesLikeBotocore) {
  OX_REQUIRE_BOTOCORE();
  const auto samples = testing::kSourceDir / "testdata" / "wire-samples";
  struct Case {
    const char* file;
    const char* op;
  };
  // The tag list is sampled twice, filled and empty, so that the empty case is also held against
  // botocore's reading.
  const Case cases[] = {
      {"docdb-DescribeDBClusters.xml", "DescribeDBClusters"},
      {"docdb-DescribeDBInstances.xml", "DescribeDBInstances"},
      {"docdb-ListTagsForResource.xml", "ListTagsForResource"},
      {"docdb-ListTagsForResource-empty.xml", "ListTagsForResource"},
  };
  // The jobs are collected first and handed to botocore in one run after the loop. Since each pass
  // adds one job and one record of ours, index i means the same sample in cases, ours and answers.
  OJson jobs = OJson::array();
  std::vector<json> ours;
  for (const Case& c : cases) {
    const std::string body = testing::ReadFile(samples / c.file);
    jobs.push_back({{"kind", "parse"},
                    {"service", "docdb"},
                    {"operation", c.op},
                    {"status", 200},
                    {"body", body}});
    // A fresh transport per sample holds exactly the one answer that belongs to it, the same bytes
    // and status that go into the botocore job.
    FakeTransport t;
    t.Respond(200, body);
    std::shared_ptr<DocdbClient> svc = Client(t);
    // Held as a std::string because comparing two const char* with == would compare addresses, not
    // text.
    const std::string op = c.op;
    if (op == "DescribeDBClusters") {
      auto r = svc->DescribeDBClusters({});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ours.push_back(J(*r));
    } else if (op == "DescribeDBInstances") {
      auto r = svc->DescribeDBInstances({});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ours.push_back(J(*r));
    } else {
      auto r = svc->ListTagsForResource({"arn"});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ours.push_back(J(*r));
    }
  }
  json answers = testing::RunBotocore(jobs);
  // Has to stop the test on a mismatch, because the loop below indexes both arrays with the same
  // i.
  ASSERT_EQ(answers.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(ours[i], answers[i]) << "ours:     " << ours[i].dump()
                                   << "\nbotocore: " << answers[i].dump();
  }
}

// Pins literal values from the samples, so a mistake that the JSON conversion above would hide
// still shows up here. It also needs no botocore to run.
TEST(DocdbTest, SampleFieldsTheMonitorReads) {
  const auto samples = testing::kSourceDir / "testdata" / "wire-samples";
  FakeTransport t;
  // Answers are handed out in the order they are queued, so the cluster sample must come first, as
  // the cluster call does below.
  t.Respond(200, testing::ReadFile(samples / "docdb-DescribeDBClusters.xml"));
  t.Respond(200, testing::ReadFile(samples / "docdb-DescribeDBInstances.xml"));
  std::shared_ptr<DocdbClient> svc = Client(t);
  auto clusters = svc->DescribeDBClusters({});
  ASSERT_TRUE(clusters.has_value());
  ASSERT_EQ(clusters->db_clusters->size(), 1u);
  const DBCluster& c = clusters->db_clusters->front();
  EXPECT_EQ(c.db_cluster_arn,
            "arn:aws:rds:us-east-1:123456789012:cluster:sample-cluster");
  // Comparing the optional itself rather than its content means a missing field fails the check
  // instead of being dereferenced.
  EXPECT_EQ(c.port, 27017);
  EXPECT_EQ(c.multi_az, true);
  // The value ends in 012 ms, so this also fails if the fraction of a second is lost in parsing.
  EXPECT_EQ(c.cluster_create_time->time_since_epoch(),
            std::chrono::milliseconds(1709058165012));
  ASSERT_EQ(c.db_cluster_members->size(), 2u);
  EXPECT_EQ((*c.db_cluster_members)[0].is_cluster_writer, true);
  EXPECT_EQ(c.enabled_cloudwatch_logs_exports,
            (std::vector<std::string>{"audit", "profiler"}));

  auto instances = svc->DescribeDBInstances({});
  ASSERT_TRUE(instances.has_value());
  // Takes the second instance, whose status is not the usual "available". at() throws if the list
  // is shorter than two, instead of reading past its end.
  const DBInstance& i = instances->db_instances->at(1);
  EXPECT_EQ(i.db_instance_status, "modifying");
  EXPECT_EQ(i.endpoint->address,
            "sample-cluster-2.c1abcd2efgh3.us-east-1.docdb.amazonaws.com");
  EXPECT_EQ(i.endpoint->port, 27017);
  EXPECT_EQ(i.db_instance_arn,
            "arn:aws:rds:us-east-1:123456789012:db:sample-cluster-2");
}

TEST(DocdbTest, MalformedValueIsAnError) {
  FakeTransport t;
  // The port is written with a capital letter O in place of the zero. The call must fail as a
  // whole rather than return a cluster with the port left unset or cut down to 27, and the message
  // must name the operation, the raw text and the element.
  t.Respond(200,
            "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters>"
            "<DBCluster><Port>27O17</Port></DBCluster></DBClusters>"
            "</DescribeDBClustersResult></DescribeDBClustersResponse>");
  auto r = Client(t)->DescribeDBClusters({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            R"(DescribeDBClusters: bad integer value "27O17" in <Port>)");
}

// What we send equals what botocore's serializer makes of the same
// parameters.
TEST(DocdbTest, RequestBodiesMatchBotocore) {
  OX_REQUIRE_BOTOCORE();
  const std::string arn =
      "arn:aws:rds:us-east-1:123456789012:cluster:sample-cluster";
  // Pairs one call with the same parameters as JSON text. The two are written by hand and have to
  // be changed together, or the bodies differ for a reason that has nothing to do with the
  // serializer.
  struct Case {
    const char* op;
    std::function<void(DocdbClient&)> call;
    const char* params;  // the same, as botocore is given them
  };
  const std::vector<Case> cases = {
      {"DescribeDBClusters",
       [&](DocdbClient& s) {
         DescribeDBClustersInput in;
         // An ARN is full of colons, so this case already depends on both sides escaping values
         // alike.
         in.db_cluster_identifier = arn;
         (void)s.DescribeDBClusters(in);
       },
       R"({"DBClusterIdentifier":
           "arn:aws:rds:us-east-1:123456789012:cluster:sample-cluster"})"},
      {"DescribeDBClusters",
       [&](DocdbClient& s) {
         DescribeDBClustersInput in;
         // Covers the numbering of nested lists: one value, two values and none. The second filter
         // is numbered Filters.Filter.2, and its values end in Values.Value.1 for docdb and
         // Values.Value.2 for neptune. The third has a space in its name and an empty value list.
         in.filters = std::vector<Filter>{{"db-cluster-id", {arn}},
                                          {"engine", {"docdb", "neptune"}},
                                          {"x y", {}}};
         in.max_records = 20;
         // The marker mixes characters that form encoding has to escape: slash, plus, equals, a
         // space and a non-ASCII letter. An unescaped plus would be read back as a space.
         in.marker = "c2FtcGxl/LWNsdXN0ZXI+bmV4dA== ü";
         (void)s.DescribeDBClusters(in);
       },
       R"({"Filters": [
             {"Name": "db-cluster-id", "Values":
                 ["arn:aws:rds:us-east-1:123456789012:cluster:sample-cluster"]},
             {"Name": "engine", "Values": ["docdb", "neptune"]},
             {"Name": "x y", "Values": []}],
           "MaxRecords": 20,
           "Marker": "c2FtcGxl/LWNsdXN0ZXI+bmV4dA== ü"})"},
      {"DescribeDBClusters",
       [&](DocdbClient& s) {
         DescribeDBClustersInput in;
         // Makes the list present but empty, which is not the same input as leaving filters unset.
         // The JSON side says so with "Filters": [].
         in.filters.emplace();
         (void)s.DescribeDBClusters(in);
       },
       R"({"Filters": []})"},
      {"DescribeDBInstances",
       [&](DocdbClient& s) {
         DescribeDBInstancesInput in;
         in.filters =
             std::vector<Filter>{{"db-cluster-id", {"sample-cluster"}}};
         in.max_records = 100;
         (void)s.DescribeDBInstances(in);
       },
       R"({"Filters": [{"Name": "db-cluster-id", "Values": ["sample-cluster"]}],
           "MaxRecords": 100})"},
      {"DescribeDBInstances",
       [&](DocdbClient& s) {
         DescribeDBInstancesInput in;
         in.db_instance_identifier = "sample-cluster-1";
         // Left unescaped, this marker would break into Marker=m and a second parameter n=1.
         in.marker = "m&n=1";
         (void)s.DescribeDBInstances(in);
       },
       R"({"DBInstanceIdentifier": "sample-cluster-1", "Marker": "m&n=1"})"},
      {"ListTagsForResource",
       [&](DocdbClient& s) { (void)s.ListTagsForResource({arn}); },
       R"({"ResourceName":
           "arn:aws:rds:us-east-1:123456789012:cluster:sample-cluster"})"},
  };
  OJson jobs = OJson::array();
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    FakeTransport t;
    t.Respond(400, "");  // the answer does not matter here
    c.call(*Client(t));
    // One call must produce one request. A retry or a second page would add another, and sent
    // would no longer match jobs and cases index by index.
    ASSERT_EQ(t.Requests().size(), 1u);
    const net::Request req = t.Requests()[0];
    EXPECT_EQ(req.method, "POST");
    // DocumentDB's management API is served from the RDS host name, so "rds" is right here even
    // though the service is called docdb in the botocore jobs.
    EXPECT_EQ(req.url.String(), "https://rds.us-east-1.amazonaws.com/");
    EXPECT_EQ(net::HeaderValue(req.headers, "Content-Type"), kFormContentType);
    sent.push_back(req.body.value_or(""));
    jobs.push_back({{"kind", "serialize"},
                    {"service", "docdb"},
                    {"operation", c.op},
                    {"params", OJson::parse(c.params)}});
  }
  json answers = testing::RunBotocore(jobs);
  ASSERT_EQ(answers.size(), sent.size());
  // The bodies are compared as whole strings, so the order of the parameters and the exact
  // escaping count, not just the set of names and values.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], answers[i]["body"].get<std::string>())
        << cases[i].params;
  }
}

// Builds one page of an answer. An empty marker leaves the element out, which marks the last page;
// empty ids still give a <DBInstances> list, just without items. The strings go into the XML as
// they are, so callers must not pass characters such as & or <.
std::string InstancesPage(const std::vector<std::string>& ids,
                          const std::string& marker) {
  std::string body =
      "<DescribeDBInstancesResponse xmlns=\"http://rds.amazonaws.com/doc/"
      "2014-10-31/\"><DescribeDBInstancesResult>";
  if (!marker.empty()) body += "<Marker>" + marker + "</Marker>";
  body += "<DBInstances>";
  for (const std::string& id : ids) {
    body += "<DBInstance><DBInstanceIdentifier>" + id +
            "</DBInstanceIdentifier></DBInstance>";
  }
  return body +
         "</DBInstances></DescribeDBInstancesResult>"
         "</DescribeDBInstancesResponse>";
}

// An instance without an identifier becomes "" and keeps its place, so it shows up in a comparison
// rather than shortening the list. A missing list gives an empty result.
std::vector<std::string> Ids(const DescribeDBInstancesOutput& out) {
  std::vector<std::string> ids;
  for (const DBInstance& i :
       out.db_instances.value_or(std::vector<DBInstance>{})) {
    ids.push_back(i.db_instance_identifier.value_or(""));
  }
  return ids;
}

// The first page brings a and b with a marker, so a second request follows; the second page has no
// marker and ends the loop. The caller gets one merged list of a, b, c.
TEST(DocdbTest, DescribeDBInstancesReadsEveryPage) {
  FakeTransport t;
  t.Respond(200, InstancesPage({"a", "b"}, "page/2=="));
  t.Respond(200, InstancesPage({"c"}, ""));
  DescribeDBInstancesInput in;
  in.filters = std::vector<Filter>{{"db-cluster-id", {"c1"}}};
  auto r = Client(t)->DescribeDBInstances(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"a", "b", "c"}));
  // The merged result must not carry the first page's marker, or it would look as if more were
  // still to be fetched.
  EXPECT_EQ(r->marker, std::nullopt);
  std::vector<net::Request> sent = t.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // The first request must not mention a marker at all, not even an empty one.
  EXPECT_EQ(sent[0].body.value().find("Marker="), std::string::npos);
  // The same filter again, with the token.
  EXPECT_TRUE(sent[1].body.value().ends_with(
      "Filters.Filter.1.Name=db-cluster-id&Filters.Filter.1.Values.Value.1=c1&"
      "Marker=page%2F2%3D%3D"))
      << *sent[1].body;
}

TEST(DocdbTest, DescribeDBInstancesFailsWholeOnAnyPage) {
  const std::string kError =
      "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message>"
      "</Error></ErrorResponse>";
  // Well formed and sent with status 200, so nothing but the missing list element can make the
  // call fail.
  const std::string k_no_list =
      "<DescribeDBInstancesResponse><DescribeDBInstancesResult>"
      "</DescribeDBInstancesResult></DescribeDBInstancesResponse>";
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;
    std::string error;
  };
  // In the last case the markers run m1, m2, m1. The repeated one differs from the marker just
  // before it, so comparing with the previous page alone would miss the loop; the earlier ones
  // have to be remembered.
  const Case cases[] = {
      // No partial list, which would drop hosts.
      {"a later page fails",
       {{200, InstancesPage({"a"}, "m1")}, {403, kError}},
       "AccessDenied: no"},
      {"a later page without its list",
       {{200, InstancesPage({"a"}, "m1")}, {200, k_no_list}},
       "DescribeDBInstances: the answer holds no <DBInstances> list"},
      // A Marker handed back again would be followed forever.
      {"a Marker again",
       {{200, InstancesPage({"a"}, "m1")},
        {200, InstancesPage({"b"}, "m2")},
        {200, InstancesPage({"a"}, "m1")}},
       R"(DescribeDBInstances: the service returned the Marker "m1" again)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    for (const auto& [status, body] : c.answers) t.Respond(status, body);
    auto r = Client(t)->DescribeDBInstances({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The call has to use up the scripted answers and then stop: the 403 is not tried again, and
    // the page that repeats m1 is not followed by another request.
    EXPECT_EQ(t.Requests().size(), c.answers.size());
  }
}

// An answer without the operation's list is an error, never "none": an
// empty list makes the monitor delete every instance host. <Name/> is the
// service's empty list.
TEST(DocdbTest, AnswerWithoutItsListIsAnError) {
  struct Case {
    const char* op;
    const char* result;  // what <OpResult> holds
    const char* error;   // "" for an empty list
  };
  // The second case puts a <DBInstance> straight under the result without its <DBInstances>
  // wrapper. That still counts as a missing list, so the stray item must not be picked up.
  const Case cases[] = {
      {"DescribeDBInstances", "",
       "DescribeDBInstances: the answer holds no <DBInstances> list"},
      {"DescribeDBInstances",
       "<DBInstance><DBInstanceIdentifier>a"
       "</DBInstanceIdentifier></DBInstance>",
       "DescribeDBInstances: the answer holds no <DBInstances> list"},
      {"DescribeDBInstances", "<DBInstances/>", ""},
      {"DescribeDBClusters", "<Marker>m</Marker>",
       "DescribeDBClusters: the answer holds no <DBClusters> list"},
      {"DescribeDBClusters", "<DBClusters/>", ""},
      {"ListTagsForResource", "",
       "ListTagsForResource: the answer holds no <TagList> list"},
      {"ListTagsForResource", "<TagList/>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.result);
    FakeTransport t;
    // {0} is the operation, used for four tags, and {1} the inner text. ListTagsForResource with
    // <TagList/> gives a ListTagsForResourceResponse around a ListTagsForResourceResult around the
    // empty list.
    t.Respond(200, fmt::format("<{0}Response><{0}Result>{1}</{0}Result>"
                               "</{0}Response>",
                               c.op, c.result));
    std::shared_ptr<DocdbClient> svc = Client(t);
    // Stays default-constructed when the call succeeds. Its message is then empty, which is what
    // the "" entries in cases expect, so one comparison below serves both outcomes.
    Error err;
    // Starts at something other than zero, so the check for an empty list passes only if a branch
    // really stored the size.
    size_t n = 99;
    const std::string op = c.op;
    if (op == "DescribeDBInstances") {
      auto r = svc->DescribeDBInstances({});
      // value() throws if the list is unset, so a success that hides a missing list fails here too
      // instead of counting as zero items.
      if (r)
        n = r->db_instances.value().size();
      else
        err = r.error();
    } else if (op == "DescribeDBClusters") {
      auto r = svc->DescribeDBClusters({});
      if (r)
        n = r->db_clusters.value().size();
      else
        err = r.error();
    } else {
      auto r = svc->ListTagsForResource({"arn"});
      if (r)
        n = r->tag_list.value().size();
      else
        err = r.error();
    }
    EXPECT_EQ(err.Message(), c.error);
    if (!err) EXPECT_EQ(n, 0u);
  }
}

// A service that keeps handing out new Markers is followed for a bounded
// number of pages and bytes, then the call fails.
TEST(DocdbTest, DescribeDBInstancesStopsAtThePageAndByteCaps) {
  {
    FakeTransport t;
    int page = 0;
    // Counts up so that the markers run m1, m2, m3 and never repeat. That keeps the check for a
    // repeated marker out of play and leaves the page cap to end the call.
    t.AnswerWith([&page](const net::Request&) -> Result<net::Response> {
      ++page;
      std::string body = InstancesPage({}, fmt::format("m{}", page));
      return testsupport::MakeResponse(200, "200 OK", body, -1);
    });
    auto r = Client(t)->DescribeDBInstances({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              fmt::format("DescribeDBInstances: gave up after {} pages, the "
                          "service still announcing more",
                          kMaxPages));
    // Exactly the cap: the call gives up after reading the last permitted page and does not ask
    // for one more.
    EXPECT_EQ(t.Requests().size(), static_cast<size_t>(kMaxPages));
  }
  {  // pages of a little over 8 MiB: the eighth passes 64 MiB
    FakeTransport t;
    int page = 0;
    // 8 << 20 is 8388608 bytes. Seven pages of it come to 58720256, under the limit; eight come to
    // exactly 67108864, and the XML around the padding takes the eighth page over.
    const std::string padding(8 << 20, ' ');
    t.AnswerWith([&](const net::Request&) -> Result<net::Response> {
      ++page;
      std::string body = InstancesPage({}, fmt::format("m{}", page));
      // The spaces go between two elements, after the marker, so the page grows without changing
      // what the parser reads from it.
      body.insert(body.find("<DBInstances>"), padding);
      return testsupport::MakeResponse(200, "200 OK", body, -1);
    });
    auto r = Client(t)->DescribeDBInstances({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "DescribeDBInstances: gave up after 8 pages holding more than "
              "67108864 bytes");
    EXPECT_EQ(t.Requests().size(), 8u);
  }
}

// The client as the agent's resolver makes it, with the default credential
// chain (keys from the environment) and the default transport, against the
// sandbox, which checks every signature.
TEST(DocdbTest, DefaultClientAgainstSandbox) {
  AwsEnv env;
  sandbox::Options opts;
  // The sandbox is given the same key set, session token included, that the environment variables
  // below hand to the client.
  opts.cloud.credentials = {ExampleCredentials("session-token-1")};
  // Two per page, while the cluster gets three instances, so listing them takes a page of two and
  // a page of one.
  opts.cloud.docdb_page_size = 2;
  sandbox::Sandbox sb(opts);
  ASSERT_TRUE(sb.Start().has_value());
  // The ampersand in the second tag has to survive escaping in the XML answer and unescaping in
  // our parser; it is checked near the end of the tags part.
  const std::string arn = sb.Cloud().SeedCluster(
      "prod-docdb", 3, {{"env", "prod"}, {"team", "payments & billing"}});
  // A second cluster gives the identifier and the filter something to leave out. Without it, a
  // client that dropped both would still pass.
  sb.Cloud().SeedCluster("other", 2);
  // NewDocdbClient is called below with nothing but a region, so keys and endpoint have to come
  // from these variables. The endpoint variable is what sends the requests to the sandbox instead
  // of the real service.
  env.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env.Set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  env.Set("AWS_SESSION_TOKEN", "session-token-1");
  env.Set("AWS_ENDPOINT_URL_DOCDB", sb.CloudUrl());

  Result<std::shared_ptr<DocdbClient>> svc = NewDocdbClient("us-east-1");
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();

  DescribeDBClustersInput cin;
  cin.db_cluster_identifier = arn;
  auto clusters = (*svc)->DescribeDBClusters(cin);
  ASSERT_TRUE(clusters.has_value()) << clusters.error().Message();
  ASSERT_EQ(clusters->db_clusters->size(), 1u);
  const DBCluster& c = clusters->db_clusters->front();
  EXPECT_EQ(c.db_cluster_arn, arn);
  EXPECT_EQ(c.status, "available");
  EXPECT_EQ(c.db_cluster_members->size(), 3u);

  DescribeDBInstancesInput iin;
  iin.filters =
      std::vector<Filter>{{"db-cluster-id", {*c.db_cluster_identifier}}};
  auto instances = (*svc)->DescribeDBInstances(iin);
  ASSERT_TRUE(instances.has_value()) << instances.error().Message();
  EXPECT_EQ(Ids(*instances),
            (std::vector<std::string>{"prod-docdb-1", "prod-docdb-2",
                                      "prod-docdb-3"}));
  for (const DBInstance& i : *instances->db_instances) {
    EXPECT_TRUE(i.db_instance_arn.has_value());
    // The chain tests the endpoint before looking inside it, so a missing one fails the check
    // rather than being dereferenced.
    EXPECT_TRUE(i.endpoint && i.endpoint->address && i.endpoint->port);
  }
  int pages = 0;
  for (const sandbox::CloudCall& call : sb.Cloud().Calls()) {
    if (call.operation != "DescribeDBInstances") continue;
    ++pages;
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.access_key_id, "AKIDEXAMPLE");
    EXPECT_TRUE(call.session_token);
    // pages has already been counted up for this call, so the first request must come without a
    // marker and the second with one.
    EXPECT_EQ(call.input.contains("Marker"), pages == 2);
  }
  EXPECT_EQ(pages, 2);

  auto tags = (*svc)->ListTagsForResource({arn});
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  ASSERT_EQ(tags->tag_list->size(), 2u);
  EXPECT_EQ((*tags->tag_list)[1].key, "team");
  EXPECT_EQ((*tags->tag_list)[1].value, "payments & billing");

  // The service's own errors come back as "Code: Message".
  DescribeDBClustersInput missing;
  // The error keeps the HTTP status next to the text, so a caller can recognise a missing cluster
  // by 404 without parsing the message.
  missing.db_cluster_identifier = "no-such-cluster";
  auto nf = (*svc)->DescribeDBClusters(missing);
  ASSERT_FALSE(nf.has_value());
  EXPECT_TRUE(nf.error().Message().starts_with("DBClusterNotFoundFault: "))
      << nf.error().Message();
  EXPECT_EQ(nf.error().Status(), 404);

  // Wrong keys: refused, and the secret appears in no error.
  env.Set("AWS_SECRET_ACCESS_KEY", "wrong-secret-value");
  // A new client is made after the key was changed, and it repeats the request that succeeded
  // above. The secret is thus the one thing that differs when the service refuses.
  auto refused = (*NewDocdbClient("us-east-1"))->DescribeDBClusters(cin);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("SignatureDoesNotMatch"))
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("wrong-secret-value"),
            std::string::npos);
  // The session token is held to the same rule as the secret key.
  EXPECT_EQ(refused.error().Message().find("session-token-1"),
            std::string::npos);

  // A region that cannot name a host fails when the client is made.
  auto bad = NewDocdbClient("us-east-1/../x");
  // The region becomes part of the host name, as in rds.us-east-1.amazonaws.com. With a slash in
  // it, the host would end at "rds.us-east-1" and the rest would turn into a path.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(invalid region name "us-east-1/../x")");
}

}  // namespace
}  // namespace ox::cloud
