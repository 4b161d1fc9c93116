// The DocumentDB management operations the cluster monitor uses, over the
// Query protocol (API version 2014-10-31, served by the RDS endpoint and
// signed as "rds"): `DocdbClient`, a client for one region, made by
// NewDocdbClient.
//
//   Result<std::shared_ptr<DocdbClient>> c = NewDocdbClient("us-east-1");
//   DescribeDBClustersInput in;
//   in.DBClusterIdentifier = arn;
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
  std::optional<std::string> DBInstanceIdentifier{};
  std::optional<bool> IsClusterWriter{};  // true for the primary
  std::optional<std::string> DBClusterParameterGroupStatus{};
  std::optional<int64_t> PromotionTier{};

  friend bool operator==(const DBClusterMember&, const DBClusterMember&) = default;
};

struct VpcSecurityGroupMembership {
  std::optional<std::string> VpcSecurityGroupId{};
  std::optional<std::string> Status{};

  friend bool operator==(const VpcSecurityGroupMembership&, const VpcSecurityGroupMembership&) = default;
};

struct DBClusterRole {
  std::optional<std::string> RoleArn{};
  std::optional<std::string> Status{};

  friend bool operator==(const DBClusterRole&, const DBClusterRole&) = default;
};

struct DBCluster {
  std::optional<std::vector<std::string>> AvailabilityZones{};
  std::optional<int64_t> BackupRetentionPeriod{};
  std::optional<std::string> DBClusterIdentifier{};
  std::optional<std::string> DBClusterParameterGroup{};
  std::optional<std::string> DBSubnetGroup{};  // a name here
  std::optional<std::string> Status{};
  std::optional<std::string> PercentProgress{};
  std::optional<Time> EarliestRestorableTime{};
  std::optional<std::string> Endpoint{};        // writer host name, no port
  std::optional<std::string> ReaderEndpoint{};  // reader host name, no port
  std::optional<bool> MultiAZ{};
  std::optional<std::string> Engine{};
  std::optional<std::string> EngineVersion{};
  std::optional<Time> LatestRestorableTime{};
  std::optional<int64_t> Port{};
  std::optional<std::string> MasterUsername{};
  std::optional<std::string> PreferredBackupWindow{};
  std::optional<std::string> PreferredMaintenanceWindow{};
  std::optional<std::string> ReplicationSourceIdentifier{};
  std::optional<std::vector<std::string>> ReadReplicaIdentifiers{};
  std::optional<std::vector<DBClusterMember>> DBClusterMembers{};
  std::optional<std::vector<VpcSecurityGroupMembership>> VpcSecurityGroups{};
  std::optional<std::string> HostedZoneId{};
  std::optional<bool> StorageEncrypted{};
  std::optional<std::string> KmsKeyId{};
  std::optional<std::string> DbClusterResourceId{};
  std::optional<std::string> DBClusterArn{};
  std::optional<std::vector<DBClusterRole>> AssociatedRoles{};
  std::optional<std::string> CloneGroupId{};
  std::optional<Time> ClusterCreateTime{};
  std::optional<std::vector<std::string>> EnabledCloudwatchLogsExports{};
  std::optional<bool> DeletionProtection{};

  friend bool operator==(const DBCluster&, const DBCluster&) = default;
};

// An instance's address (a structure, unlike DBCluster's Endpoint).
struct Endpoint {
  std::optional<std::string> Address{};
  std::optional<int64_t> Port{};
  std::optional<std::string> HostedZoneId{};

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct AvailabilityZone {
  std::optional<std::string> Name{};

  friend bool operator==(const AvailabilityZone&, const AvailabilityZone&) = default;
};

struct Subnet {
  std::optional<std::string> SubnetIdentifier{};
  std::optional<cloud::AvailabilityZone> SubnetAvailabilityZone{};
  std::optional<std::string> SubnetStatus{};

  friend bool operator==(const Subnet&, const Subnet&) = default;
};

struct DBSubnetGroup {
  std::optional<std::string> DBSubnetGroupName{};
  std::optional<std::string> DBSubnetGroupDescription{};
  std::optional<std::string> VpcId{};
  std::optional<std::string> SubnetGroupStatus{};
  std::optional<std::vector<Subnet>> Subnets{};
  std::optional<std::string> DBSubnetGroupArn{};

  friend bool operator==(const DBSubnetGroup&, const DBSubnetGroup&) = default;
};

struct PendingCloudwatchLogsExports {
  std::optional<std::vector<std::string>> LogTypesToEnable{};
  std::optional<std::vector<std::string>> LogTypesToDisable{};

  friend bool operator==(const PendingCloudwatchLogsExports&, const PendingCloudwatchLogsExports&) = default;
};

struct PendingModifiedValues {
  std::optional<std::string> DBInstanceClass{};
  std::optional<int64_t> AllocatedStorage{};
  std::optional<std::string> MasterUserPassword{};
  std::optional<int64_t> Port{};
  std::optional<int64_t> BackupRetentionPeriod{};
  std::optional<bool> MultiAZ{};
  std::optional<std::string> EngineVersion{};
  std::optional<std::string> LicenseModel{};
  std::optional<int64_t> Iops{};
  std::optional<std::string> DBInstanceIdentifier{};
  std::optional<std::string> StorageType{};
  std::optional<std::string> CACertificateIdentifier{};
  std::optional<std::string> DBSubnetGroupName{};
  std::optional<cloud::PendingCloudwatchLogsExports>
      PendingCloudwatchLogsExports;

  friend bool operator==(const PendingModifiedValues&, const PendingModifiedValues&) = default;
};

struct DBInstanceStatusInfo {
  std::optional<std::string> StatusType{};
  std::optional<bool> Normal{};
  std::optional<std::string> Status{};
  std::optional<std::string> Message{};

  friend bool operator==(const DBInstanceStatusInfo&, const DBInstanceStatusInfo&) = default;
};

struct DBInstance {
  std::optional<std::string> DBInstanceIdentifier{};
  std::optional<std::string> DBInstanceClass{};
  std::optional<std::string> Engine{};
  std::optional<std::string> DBInstanceStatus{};
  std::optional<cloud::Endpoint> Endpoint{};
  std::optional<Time> InstanceCreateTime{};
  std::optional<std::string> PreferredBackupWindow{};
  std::optional<int64_t> BackupRetentionPeriod{};
  std::optional<std::vector<VpcSecurityGroupMembership>> VpcSecurityGroups{};
  std::optional<std::string> AvailabilityZone{};
  std::optional<cloud::DBSubnetGroup> DBSubnetGroup{};
  std::optional<std::string> PreferredMaintenanceWindow{};
  std::optional<cloud::PendingModifiedValues> PendingModifiedValues{};
  std::optional<Time> LatestRestorableTime{};
  std::optional<std::string> EngineVersion{};
  std::optional<bool> AutoMinorVersionUpgrade{};
  std::optional<bool> PubliclyAccessible{};
  std::optional<std::vector<DBInstanceStatusInfo>> StatusInfos{};
  std::optional<std::string> DBClusterIdentifier{};  // the owning cluster
  std::optional<bool> StorageEncrypted{};
  std::optional<std::string> KmsKeyId{};
  std::optional<std::string> DbiResourceId{};
  std::optional<std::string> CACertificateIdentifier{};
  std::optional<bool> CopyTagsToSnapshot{};
  std::optional<int64_t> PromotionTier{};
  std::optional<std::string> DBInstanceArn{};
  std::optional<std::vector<std::string>> EnabledCloudwatchLogsExports{};

  friend bool operator==(const DBInstance&, const DBInstance&) = default;
};

struct Tag {
  std::optional<std::string> Key{};
  std::optional<std::string> Value{};

  friend bool operator==(const Tag&, const Tag&) = default;
};

// ---- inputs and outputs -------------------------------------------------

// A filter: Name "db-cluster-id", "db-instance-id" or "engine" and the
// values to match.
struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

// As the SDKs send them: an absent member is left out, an empty list is
// sent as "Filters=" (the service takes it as no filter).
struct DescribeDBClustersInput {
  std::optional<std::string> DBClusterIdentifier{};  // an identifier or ARN
  std::optional<std::vector<Filter>> Filters{};
  std::optional<int64_t> MaxRecords{};  // 20..100, the service's default 100
  std::optional<std::string> Marker{};
};

struct DescribeDBClustersOutput {
  std::optional<std::string> Marker{};  // absent on the last page
  std::optional<std::vector<DBCluster>> DBClusters{};

  friend bool operator==(const DescribeDBClustersOutput&, const DescribeDBClustersOutput&) = default;
};

struct DescribeDBInstancesInput {
  std::optional<std::string> DBInstanceIdentifier{};
  std::optional<std::vector<Filter>> Filters{};
  std::optional<int64_t> MaxRecords{};  // page size, 20..100
  std::optional<std::string> Marker{};  // where to start; absent: the start
};

struct DescribeDBInstancesOutput {
  std::optional<std::string> Marker{};
  std::optional<std::vector<DBInstance>> DBInstances{};

  friend bool operator==(const DescribeDBInstancesOutput&, const DescribeDBInstancesOutput&) = default;
};

struct ListTagsForResourceInput {
  std::string ResourceName;                      // the ARN
  std::optional<std::vector<Filter>> Filters{};  // not supported by the service
};

struct ListTagsForResourceOutput {
  std::optional<std::vector<Tag>> TagList{};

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
