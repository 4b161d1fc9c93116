// The DocumentDB management operations the cluster monitor uses, over the
// Query protocol (API version 2014-10-31, served by the RDS endpoint and
// signed as "rds"): `DocdbClient`, a client for one region, made by
// NewDocdbClient.
//
//   Result<std::shared_ptr<DocdbClient>> c = NewDocdbClient("us-east-1");
//   DescribeDBClustersInput in;
//   in.db_cluster_identifier = arn;
//   Result<DescribeDBClustersOutput> out = (*c)->DescribeDBClusters(in);
//
// Records mirror the service's model: every field may be absent (the
// service leaves out what does not apply), lists too (absent and empty
// differ). Elements the model does not know are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/query.h"
#include "cloud/retry.h"
#include "core/error.h"
#include "net/transport.h"

namespace ox::cloud {

inline constexpr std::string_view kDocdbApiVersion = "2014-10-31";

// ---- records ----------------------------------------------------------

struct DBClusterMember {
  std::optional<std::string> db_instance_identifier{};
  std::optional<bool> is_cluster_writer{};  // true for the primary
  std::optional<std::string> db_cluster_parameter_group_status{};
  std::optional<int64_t> promotion_tier{};

  friend bool operator==(const DBClusterMember&, const DBClusterMember&) = default;
};

struct VpcSecurityGroupMembership {
  std::optional<std::string> vpc_security_group_id{};
  std::optional<std::string> status{};

  friend bool operator==(const VpcSecurityGroupMembership&, const VpcSecurityGroupMembership&) = default;
};

struct DBClusterRole {
  std::optional<std::string> role_arn{};
  std::optional<std::string> status{};

  friend bool operator==(const DBClusterRole&, const DBClusterRole&) = default;
};

struct DBCluster {
  std::optional<std::vector<std::string>> availability_zones{};
  std::optional<int64_t> backup_retention_period{};
  std::optional<std::string> db_cluster_identifier{};
  std::optional<std::string> db_cluster_parameter_group{};
  std::optional<std::string> db_subnet_group{};  // a name here
  std::optional<std::string> status{};
  std::optional<std::string> percent_progress{};
  std::optional<Time> earliest_restorable_time{};
  std::optional<std::string> endpoint{};         // writer host name, no port
  std::optional<std::string> reader_endpoint{};  // reader host name, no port
  std::optional<bool> multi_az{};
  std::optional<std::string> engine{};
  std::optional<std::string> engine_version{};
  std::optional<Time> latest_restorable_time{};
  std::optional<int64_t> port{};
  std::optional<std::string> master_username{};
  std::optional<std::string> preferred_backup_window{};
  std::optional<std::string> preferred_maintenance_window{};
  std::optional<std::string> replication_source_identifier{};
  std::optional<std::vector<std::string>> read_replica_identifiers{};
  std::optional<std::vector<DBClusterMember>> db_cluster_members{};
  std::optional<std::vector<VpcSecurityGroupMembership>> vpc_security_groups{};
  std::optional<std::string> hosted_zone_id{};
  std::optional<bool> storage_encrypted{};
  std::optional<std::string> kms_key_id{};
  std::optional<std::string> db_cluster_resource_id{};
  std::optional<std::string> db_cluster_arn{};
  std::optional<std::vector<DBClusterRole>> associated_roles{};
  std::optional<std::string> clone_group_id{};
  std::optional<Time> cluster_create_time{};
  std::optional<std::vector<std::string>> enabled_cloudwatch_logs_exports{};
  std::optional<bool> deletion_protection{};

  friend bool operator==(const DBCluster&, const DBCluster&) = default;
};

// An instance's address (a structure, unlike DBCluster's Endpoint).
struct Endpoint {
  std::optional<std::string> address{};
  std::optional<int64_t> port{};
  std::optional<std::string> hosted_zone_id{};

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct AvailabilityZone {
  std::optional<std::string> name{};

  friend bool operator==(const AvailabilityZone&, const AvailabilityZone&) = default;
};

struct Subnet {
  std::optional<std::string> subnet_identifier{};
  std::optional<cloud::AvailabilityZone> subnet_availability_zone{};
  std::optional<std::string> subnet_status{};

  friend bool operator==(const Subnet&, const Subnet&) = default;
};

struct DBSubnetGroup {
  std::optional<std::string> db_subnet_group_name{};
  std::optional<std::string> db_subnet_group_description{};
  std::optional<std::string> vpc_id{};
  std::optional<std::string> subnet_group_status{};
  std::optional<std::vector<Subnet>> subnets{};
  std::optional<std::string> db_subnet_group_arn{};

  friend bool operator==(const DBSubnetGroup&, const DBSubnetGroup&) = default;
};

struct PendingCloudwatchLogsExports {
  std::optional<std::vector<std::string>> log_types_to_enable{};
  std::optional<std::vector<std::string>> log_types_to_disable{};

  friend bool operator==(const PendingCloudwatchLogsExports&, const PendingCloudwatchLogsExports&) = default;
};

struct PendingModifiedValues {
  std::optional<std::string> db_instance_class{};
  std::optional<int64_t> allocated_storage{};
  std::optional<std::string> master_user_password{};
  std::optional<int64_t> port{};
  std::optional<int64_t> backup_retention_period{};
  std::optional<bool> multi_az{};
  std::optional<std::string> engine_version{};
  std::optional<std::string> license_model{};
  std::optional<int64_t> iops{};
  std::optional<std::string> db_instance_identifier{};
  std::optional<std::string> storage_type{};
  std::optional<std::string> ca_certificate_identifier{};
  std::optional<std::string> db_subnet_group_name{};
  std::optional<cloud::PendingCloudwatchLogsExports>
      pending_cloudwatch_logs_exports;

  friend bool operator==(const PendingModifiedValues&, const PendingModifiedValues&) = default;
};

struct DBInstanceStatusInfo {
  std::optional<std::string> status_type{};
  std::optional<bool> normal{};
  std::optional<std::string> status{};
  std::optional<std::string> message{};

  friend bool operator==(const DBInstanceStatusInfo&, const DBInstanceStatusInfo&) = default;
};

struct DBInstance {
  std::optional<std::string> db_instance_identifier{};
  std::optional<std::string> db_instance_class{};
  std::optional<std::string> engine{};
  std::optional<std::string> db_instance_status{};
  std::optional<cloud::Endpoint> endpoint{};
  std::optional<Time> instance_create_time{};
  std::optional<std::string> preferred_backup_window{};
  std::optional<int64_t> backup_retention_period{};
  std::optional<std::vector<VpcSecurityGroupMembership>> vpc_security_groups{};
  std::optional<std::string> availability_zone{};
  std::optional<cloud::DBSubnetGroup> db_subnet_group{};
  std::optional<std::string> preferred_maintenance_window{};
  std::optional<cloud::PendingModifiedValues> pending_modified_values{};
  std::optional<Time> latest_restorable_time{};
  std::optional<std::string> engine_version{};
  std::optional<bool> auto_minor_version_upgrade{};
  std::optional<bool> publicly_accessible{};
  std::optional<std::vector<DBInstanceStatusInfo>> status_infos{};
  std::optional<std::string> db_cluster_identifier{};  // the owning cluster
  std::optional<bool> storage_encrypted{};
  std::optional<std::string> kms_key_id{};
  std::optional<std::string> dbi_resource_id{};
  std::optional<std::string> ca_certificate_identifier{};
  std::optional<bool> copy_tags_to_snapshot{};
  std::optional<int64_t> promotion_tier{};
  std::optional<std::string> db_instance_arn{};
  std::optional<std::vector<std::string>> enabled_cloudwatch_logs_exports{};

  friend bool operator==(const DBInstance&, const DBInstance&) = default;
};

struct Tag {
  std::optional<std::string> key{};
  std::optional<std::string> value{};

  friend bool operator==(const Tag&, const Tag&) = default;
};

// ---- inputs and outputs -------------------------------------------------

// A filter: Name "db-cluster-id", "db-instance-id" or "engine" and the
// values to match.
struct Filter {
  std::string name;
  std::vector<std::string> values;
};

// As the SDKs send them: an absent member is left out, an empty list is
// sent as "Filters=" (the service takes it as no filter).
struct DescribeDBClustersInput {
  std::optional<std::string> db_cluster_identifier{};  // an identifier or ARN
  std::optional<std::vector<Filter>> filters{};
  std::optional<int64_t> max_records{};  // 20..100, the service's default 100
  std::optional<std::string> marker{};
};

struct DescribeDBClustersOutput {
  std::optional<std::string> marker{};  // absent on the last page
  std::optional<std::vector<DBCluster>> db_clusters{};

  friend bool operator==(const DescribeDBClustersOutput&, const DescribeDBClustersOutput&) = default;
};

struct DescribeDBInstancesInput {
  std::optional<std::string> db_instance_identifier{};
  std::optional<std::vector<Filter>> filters{};
  std::optional<int64_t> max_records{};  // page size, 20..100
  std::optional<std::string> marker{};   // where to start; absent: the start
};

struct DescribeDBInstancesOutput {
  std::optional<std::string> marker{};
  std::optional<std::vector<DBInstance>> db_instances{};

  friend bool operator==(const DescribeDBInstancesOutput&, const DescribeDBInstancesOutput&) = default;
};

struct ListTagsForResourceInput {
  std::string resource_name;                     // the ARN
  std::optional<std::vector<Filter>> filters{};  // not supported by the service
};

struct ListTagsForResourceOutput {
  std::optional<std::vector<Tag>> tag_list{};

  friend bool operator==(const ListTagsForResourceOutput&, const ListTagsForResourceOutput&) = default;
};

// ---- wire forms (exposed for tests) ----------------------------------

// The form parameters after Action and Version, in the model's order.
FormParams DescribeDBClustersParams(const DescribeDBClustersInput& in);
FormParams DescribeDBInstancesParams(const DescribeDBInstancesInput& in);
FormParams ListTagsForResourceParams(const ListTagsForResourceInput& in);

// Reads the <OpResult> element of an answer; a malformed value is an error,
// and so is an answer without the operation's list (<DBClusters>,
// <DBInstances>, <TagList>; an empty list is sent as <DBInstances/>).
Result<DescribeDBClustersOutput> ReadDescribeDBClusters(pugi::xml_node result);
Result<DescribeDBInstancesOutput> ReadDescribeDBInstances(
    pugi::xml_node result);
Result<ListTagsForResourceOutput> ReadListTagsForResource(
    pugi::xml_node result);
// The same from a whole answer's text, as the client reads it: straight
// from the bytes when the XML is plain, else through the document tree,
// with the same outcome either way (an answer that does not parse is an
// error, "DescribeDBInstances: unexpected answer: ...").
Result<DescribeDBClustersOutput> ReadDescribeDBClustersAnswer(
    std::string_view body);
Result<DescribeDBInstancesOutput> ReadDescribeDBInstancesAnswer(
    std::string_view body);
Result<ListTagsForResourceOutput> ReadListTagsForResourceAnswer(
    std::string_view body);

// ---- the client ----------------------------------------------------------

// What a DocumentDB client is made with; the defaults are the agent's.
using DocdbClientOptions = ClientOptions;

// The three operations for one region; thread-safe.
class DocdbClient {
 public:
  explicit DocdbClient(ServiceConfig cfg);
  DocdbClient(const DocdbClient&) = delete;
  DocdbClient& operator=(const DocdbClient&) = delete;

  // One page of clusters (the monitor asks for one cluster by ARN).
  Result<DescribeDBClustersOutput> DescribeDBClusters(
      const DescribeDBClustersInput& in);

  // Every instance that matches, over all pages: the call follows Marker
  // from in.Marker (or the start) until the service sends none, so the
  // answer is the complete list and its Marker is absent. Reading only the
  // first page would make the monitor delete the hosts of instances listed
  // on later pages. Any page failing fails the call (no partial list); a
  // page that hands back a Marker handed out before is an error too, since
  // following it would never end, and so is a read of more than kMaxPages
  // pages or kMaxPagedBytes bytes (core/paging.h).
  Result<DescribeDBInstancesOutput> DescribeDBInstances(
      const DescribeDBInstancesInput& in);

  Result<ListTagsForResourceOutput> ListTagsForResource(
      const ListTagsForResourceInput& in);

 private:
  QueryClient client_;
};

// A client for `region` at https://rds.<region>.<dns suffix>, or at
// AWS_ENDPOINT_URL_DOCDB / AWS_ENDPOINT_URL when set.
Result<std::shared_ptr<DocdbClient>> NewDocdbClient(
    const std::string& region, DocdbClientOptions opts = {});

}  // namespace ox::cloud
