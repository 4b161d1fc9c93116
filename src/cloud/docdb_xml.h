// The element tables of the DocumentDB records (xml_fields.h), read by the
// client from the document tree or straight from an answer's bytes
// (xml_stream.h). Fields are listed in the model's order, which decides
// which fault is reported when several values are malformed.
#pragma once

#include <tuple>

#include "cloud/docdb.h"
#include "cloud/xml_fields.h"

namespace ox::cloud {

template <>
struct XmlRecord<DBClusterMember> {
  using R = DBClusterMember;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBInstanceIdentifier", &R::DBInstanceIdentifier},
      XmlField{"IsClusterWriter", &R::IsClusterWriter},
      XmlField{"DBClusterParameterGroupStatus",
               &R::DBClusterParameterGroupStatus},
      XmlField{"PromotionTier", &R::PromotionTier},
  };
};

template <>
struct XmlRecord<VpcSecurityGroupMembership> {
  using R = VpcSecurityGroupMembership;
  static constexpr auto kFields = std::tuple{
      XmlField{"VpcSecurityGroupId", &R::VpcSecurityGroupId},
      XmlField{"Status", &R::Status},
  };
};

template <>
struct XmlRecord<DBClusterRole> {
  using R = DBClusterRole;
  static constexpr auto kFields = std::tuple{
      XmlField{"RoleArn", &R::RoleArn},
      XmlField{"Status", &R::Status},
  };
};

template <>
struct XmlRecord<DBCluster> {
  using R = DBCluster;
  static constexpr auto kFields = std::tuple{
      XmlField{"AvailabilityZones", &R::AvailabilityZones, "AvailabilityZone"},
      XmlField{"BackupRetentionPeriod", &R::BackupRetentionPeriod},
      XmlField{"DBClusterIdentifier", &R::DBClusterIdentifier},
      XmlField{"DBClusterParameterGroup", &R::DBClusterParameterGroup},
      XmlField{"DBSubnetGroup", &R::DBSubnetGroup},
      XmlField{"Status", &R::Status},
      XmlField{"PercentProgress", &R::PercentProgress},
      XmlField{"EarliestRestorableTime", &R::EarliestRestorableTime},
      XmlField{"Endpoint", &R::Endpoint},
      XmlField{"ReaderEndpoint", &R::ReaderEndpoint},
      XmlField{"MultiAZ", &R::MultiAZ},
      XmlField{"Engine", &R::Engine},
      XmlField{"EngineVersion", &R::EngineVersion},
      XmlField{"LatestRestorableTime", &R::LatestRestorableTime},
      XmlField{"Port", &R::Port},
      XmlField{"MasterUsername", &R::MasterUsername},
      XmlField{"PreferredBackupWindow", &R::PreferredBackupWindow},
      XmlField{"PreferredMaintenanceWindow", &R::PreferredMaintenanceWindow},
      XmlField{"ReplicationSourceIdentifier", &R::ReplicationSourceIdentifier},
      XmlField{"ReadReplicaIdentifiers", &R::ReadReplicaIdentifiers,
               "ReadReplicaIdentifier"},
      XmlField{"DBClusterMembers", &R::DBClusterMembers, "DBClusterMember"},
      XmlField{"VpcSecurityGroups", &R::VpcSecurityGroups,
               "VpcSecurityGroupMembership"},
      XmlField{"HostedZoneId", &R::HostedZoneId},
      XmlField{"StorageEncrypted", &R::StorageEncrypted},
      XmlField{"KmsKeyId", &R::KmsKeyId},
      XmlField{"DbClusterResourceId", &R::DbClusterResourceId},
      XmlField{"DBClusterArn", &R::DBClusterArn},
      XmlField{"AssociatedRoles", &R::AssociatedRoles, "DBClusterRole"},
      XmlField{"CloneGroupId", &R::CloneGroupId},
      XmlField{"ClusterCreateTime", &R::ClusterCreateTime},
      // The one list of this model whose items are <member>.
      XmlField{"EnabledCloudwatchLogsExports", &R::EnabledCloudwatchLogsExports,
               "member"},
      XmlField{"DeletionProtection", &R::DeletionProtection},
  };
};

template <>
struct XmlRecord<AvailabilityZone> {
  static constexpr auto kFields =
      std::tuple{XmlField{"Name", &AvailabilityZone::Name}};
};

template <>
struct XmlRecord<Subnet> {
  using R = Subnet;
  static constexpr auto kFields = std::tuple{
      XmlField{"SubnetIdentifier", &R::SubnetIdentifier},
      XmlField{"SubnetAvailabilityZone", &R::SubnetAvailabilityZone},
      XmlField{"SubnetStatus", &R::SubnetStatus},
  };
};

template <>
struct XmlRecord<DBSubnetGroup> {
  using R = DBSubnetGroup;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBSubnetGroupName", &R::DBSubnetGroupName},
      XmlField{"DBSubnetGroupDescription", &R::DBSubnetGroupDescription},
      XmlField{"VpcId", &R::VpcId},
      XmlField{"SubnetGroupStatus", &R::SubnetGroupStatus},
      XmlField{"Subnets", &R::Subnets, "Subnet"},
      XmlField{"DBSubnetGroupArn", &R::DBSubnetGroupArn},
  };
};

template <>
struct XmlRecord<PendingCloudwatchLogsExports> {
  using R = PendingCloudwatchLogsExports;
  static constexpr auto kFields = std::tuple{
      XmlField{"LogTypesToEnable", &R::LogTypesToEnable, "member"},
      XmlField{"LogTypesToDisable", &R::LogTypesToDisable, "member"},
  };
};

template <>
struct XmlRecord<PendingModifiedValues> {
  using R = PendingModifiedValues;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBInstanceClass", &R::DBInstanceClass},
      XmlField{"AllocatedStorage", &R::AllocatedStorage},
      XmlField{"MasterUserPassword", &R::MasterUserPassword},
      XmlField{"Port", &R::Port},
      XmlField{"BackupRetentionPeriod", &R::BackupRetentionPeriod},
      XmlField{"MultiAZ", &R::MultiAZ},
      XmlField{"EngineVersion", &R::EngineVersion},
      XmlField{"LicenseModel", &R::LicenseModel},
      XmlField{"Iops", &R::Iops},
      XmlField{"DBInstanceIdentifier", &R::DBInstanceIdentifier},
      XmlField{"StorageType", &R::StorageType},
      XmlField{"CACertificateIdentifier", &R::CACertificateIdentifier},
      XmlField{"DBSubnetGroupName", &R::DBSubnetGroupName},
      XmlField{"PendingCloudwatchLogsExports",
               &R::PendingCloudwatchLogsExports},
  };
};

template <>
struct XmlRecord<DBInstanceStatusInfo> {
  using R = DBInstanceStatusInfo;
  static constexpr auto kFields = std::tuple{
      XmlField{"StatusType", &R::StatusType},
      XmlField{"Normal", &R::Normal},
      XmlField{"Status", &R::Status},
      XmlField{"Message", &R::Message},
  };
};

template <>
struct XmlRecord<Endpoint> {
  using R = Endpoint;
  static constexpr auto kFields = std::tuple{
      XmlField{"Address", &R::Address},
      XmlField{"Port", &R::Port},
      XmlField{"HostedZoneId", &R::HostedZoneId},
  };
};

template <>
struct XmlRecord<DBInstance> {
  using R = DBInstance;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBInstanceIdentifier", &R::DBInstanceIdentifier},
      XmlField{"DBInstanceClass", &R::DBInstanceClass},
      XmlField{"Engine", &R::Engine},
      XmlField{"DBInstanceStatus", &R::DBInstanceStatus},
      XmlField{"Endpoint", &R::Endpoint},
      XmlField{"InstanceCreateTime", &R::InstanceCreateTime},
      XmlField{"PreferredBackupWindow", &R::PreferredBackupWindow},
      XmlField{"BackupRetentionPeriod", &R::BackupRetentionPeriod},
      XmlField{"VpcSecurityGroups", &R::VpcSecurityGroups,
               "VpcSecurityGroupMembership"},
      XmlField{"AvailabilityZone", &R::AvailabilityZone},
      XmlField{"DBSubnetGroup", &R::DBSubnetGroup},
      XmlField{"PreferredMaintenanceWindow", &R::PreferredMaintenanceWindow},
      XmlField{"PendingModifiedValues", &R::PendingModifiedValues},
      XmlField{"LatestRestorableTime", &R::LatestRestorableTime},
      XmlField{"EngineVersion", &R::EngineVersion},
      XmlField{"AutoMinorVersionUpgrade", &R::AutoMinorVersionUpgrade},
      XmlField{"PubliclyAccessible", &R::PubliclyAccessible},
      XmlField{"StatusInfos", &R::StatusInfos, "DBInstanceStatusInfo"},
      XmlField{"DBClusterIdentifier", &R::DBClusterIdentifier},
      XmlField{"StorageEncrypted", &R::StorageEncrypted},
      XmlField{"KmsKeyId", &R::KmsKeyId},
      XmlField{"DbiResourceId", &R::DbiResourceId},
      XmlField{"CACertificateIdentifier", &R::CACertificateIdentifier},
      XmlField{"CopyTagsToSnapshot", &R::CopyTagsToSnapshot},
      XmlField{"PromotionTier", &R::PromotionTier},
      XmlField{"DBInstanceArn", &R::DBInstanceArn},
      XmlField{"EnabledCloudwatchLogsExports", &R::EnabledCloudwatchLogsExports,
               "member"},
  };
};

template <>
struct XmlRecord<Tag> {
  static constexpr auto kFields =
      std::tuple{XmlField{"Key", &Tag::Key}, XmlField{"Value", &Tag::Value}};
};

template <>
struct XmlRecord<DescribeDBClustersOutput> {
  using R = DescribeDBClustersOutput;
  static constexpr auto kFields = std::tuple{
      XmlField{"Marker", &R::Marker},
      XmlField{"DBClusters", &R::DBClusters, "DBCluster"},
  };
};

template <>
struct XmlRecord<DescribeDBInstancesOutput> {
  using R = DescribeDBInstancesOutput;
  static constexpr auto kFields = std::tuple{
      XmlField{"Marker", &R::Marker},
      XmlField{"DBInstances", &R::DBInstances, "DBInstance"},
  };
};

template <>
struct XmlRecord<ListTagsForResourceOutput> {
  static constexpr auto kFields = std::tuple{
      XmlField{"TagList", &ListTagsForResourceOutput::TagList, "Tag"}};
};

}  // namespace ox::cloud
