// The element tables of the DocumentDB records (xml_fields.h), read by the
// client from the document tree or straight from an answer's bytes
// (xml_stream.h). Fields are listed in the model's order, which decides
// which fault is reported when several values are malformed.
#pragma once

#include <tuple>

#include "cloud/docdb.h"
#include "cloud/xml_fields.h"

namespace ox::cloud {

// A table pairs an element name with the member it fills. Two arguments serve a plain value or a
// nested record; a third names the items inside a list element. The entries have different types,
// one per member type, which is why they sit in a std::tuple rather than an array.
template <>
struct XmlRecord<DBClusterMember> {
  using R = DBClusterMember;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBInstanceIdentifier", &R::db_instance_identifier},
      XmlField{"IsClusterWriter", &R::is_cluster_writer},
      XmlField{"DBClusterParameterGroupStatus",
               &R::db_cluster_parameter_group_status},
      XmlField{"PromotionTier", &R::promotion_tier},
  };
};

// Used by both DBCluster and DBInstance, whose VpcSecurityGroups lists name it as their item
// element, so a change here affects both answers.
template <>
struct XmlRecord<VpcSecurityGroupMembership> {
  using R = VpcSecurityGroupMembership;
  static constexpr auto kFields = std::tuple{
      XmlField{"VpcSecurityGroupId", &R::vpc_security_group_id},
      XmlField{"Status", &R::status},
  };
};

// Read as the items of a cluster's AssociatedRoles list. The item element is <DBClusterRole>, not
// a name derived from the list.
template <>
struct XmlRecord<DBClusterRole> {
  using R = DBClusterRole;
  static constexpr auto kFields = std::tuple{
      XmlField{"RoleArn", &R::role_arn},
      XmlField{"Status", &R::status},
  };
};

// Refers to records such as DBSubnetGroup whose tables come further down. That works because a
// table holds names and member pointers, not the other tables. Code that reads these records
// should include this header first, since a specialization has to be declared before a use that
// would instantiate it.
template <>
struct XmlRecord<DBCluster> {
  using R = DBCluster;
  // Names must match the wire exactly, uneven capitals included, as in DbClusterResourceId. For a
  // list, the first name is the wrapper and the last the item: members arrive as
  // <DBClusterMembers><DBClusterMember>...</DBClusterMember></DBClusterMembers>.
  static constexpr auto kFields = std::tuple{
      XmlField{"AvailabilityZones", &R::availability_zones, "AvailabilityZone"},
      XmlField{"BackupRetentionPeriod", &R::backup_retention_period},
      XmlField{"DBClusterIdentifier", &R::db_cluster_identifier},
      XmlField{"DBClusterParameterGroup", &R::db_cluster_parameter_group},
      XmlField{"DBSubnetGroup", &R::db_subnet_group},
      XmlField{"Status", &R::status},
      XmlField{"PercentProgress", &R::percent_progress},
      XmlField{"EarliestRestorableTime", &R::earliest_restorable_time},
      XmlField{"Endpoint", &R::endpoint},
      XmlField{"ReaderEndpoint", &R::reader_endpoint},
      XmlField{"MultiAZ", &R::multi_az},
      XmlField{"Engine", &R::engine},
      XmlField{"EngineVersion", &R::engine_version},
      XmlField{"LatestRestorableTime", &R::latest_restorable_time},
      XmlField{"Port", &R::port},
      XmlField{"MasterUsername", &R::master_username},
      XmlField{"PreferredBackupWindow", &R::preferred_backup_window},
      XmlField{"PreferredMaintenanceWindow", &R::preferred_maintenance_window},
      XmlField{"ReplicationSourceIdentifier",
               &R::replication_source_identifier},
      XmlField{"ReadReplicaIdentifiers", &R::read_replica_identifiers,
               "ReadReplicaIdentifier"},
      XmlField{"DBClusterMembers", &R::db_cluster_members, "DBClusterMember"},
      XmlField{"VpcSecurityGroups", &R::vpc_security_groups,
               "VpcSecurityGroupMembership"},
      XmlField{"HostedZoneId", &R::hosted_zone_id},
      XmlField{"StorageEncrypted", &R::storage_encrypted},
      XmlField{"KmsKeyId", &R::kms_key_id},
      XmlField{"DbClusterResourceId", &R::db_cluster_resource_id},
      XmlField{"DBClusterArn", &R::db_cluster_arn},
      XmlField{"AssociatedRoles", &R::associated_roles, "DBClusterRole"},
      XmlField{"CloneGroupId", &R::clone_group_id},
      XmlField{"ClusterCreateTime", &R::cluster_create_time},
      // The one list of this model whose items are <member>.
      XmlField{"EnabledCloudwatchLogsExports",
               &R::enabled_cloudwatch_logs_exports, "member"},
      XmlField{"DeletionProtection", &R::deletion_protection},
  };
};

// The element around this record is named by its parent, not here: a subnet holds it as
// <SubnetAvailabilityZone>, with <Name> inside. So the C++ type name need not match an element
// name.
template <>
struct XmlRecord<AvailabilityZone> {
  static constexpr auto kFields =
      std::tuple{XmlField{"Name", &AvailabilityZone::name}};
};

// The items of DBSubnetGroup's Subnets list, with one more record nested inside for the zone.
template <>
struct XmlRecord<Subnet> {
  using R = Subnet;
  static constexpr auto kFields = std::tuple{
      XmlField{"SubnetIdentifier", &R::subnet_identifier},
      XmlField{"SubnetAvailabilityZone", &R::subnet_availability_zone},
      XmlField{"SubnetStatus", &R::subnet_status},
  };
};

// Shared by clusters and instances. It reaches three records deep: the group, its <Subnet> items,
// and the zone within a subnet.
template <>
struct XmlRecord<DBSubnetGroup> {
  using R = DBSubnetGroup;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBSubnetGroupName", &R::db_subnet_group_name},
      XmlField{"DBSubnetGroupDescription", &R::db_subnet_group_description},
      XmlField{"VpcId", &R::vpc_id},
      XmlField{"SubnetGroupStatus", &R::subnet_group_status},
      XmlField{"Subnets", &R::subnets, "Subnet"},
      XmlField{"DBSubnetGroupArn", &R::db_subnet_group_arn},
  };
};

// Both lists wrap their entries in <member>, as in
// <LogTypesToEnable><member>audit</member></LogTypesToEnable>, while most lists here name the item
// after its type.
template <>
struct XmlRecord<PendingCloudwatchLogsExports> {
  using R = PendingCloudwatchLogsExports;
  static constexpr auto kFields = std::tuple{
      XmlField{"LogTypesToEnable", &R::log_types_to_enable, "member"},
      XmlField{"LogTypesToDisable", &R::log_types_to_disable, "member"},
  };
};

// Many names here also occur in DBInstance, such as DBInstanceClass and EngineVersion. They stay
// apart because a table describes the children of its own element, so a pending value does not
// overwrite the current one.
template <>
struct XmlRecord<PendingModifiedValues> {
  using R = PendingModifiedValues;
  static constexpr auto kFields = std::tuple{
      XmlField{"DBInstanceClass", &R::db_instance_class},
      XmlField{"AllocatedStorage", &R::allocated_storage},
      XmlField{"MasterUserPassword", &R::master_user_password},
      XmlField{"Port", &R::port},
      XmlField{"BackupRetentionPeriod", &R::backup_retention_period},
      XmlField{"MultiAZ", &R::multi_az},
      XmlField{"EngineVersion", &R::engine_version},
      XmlField{"LicenseModel", &R::license_model},
      XmlField{"Iops", &R::iops},
      XmlField{"DBInstanceIdentifier", &R::db_instance_identifier},
      XmlField{"StorageType", &R::storage_type},
      XmlField{"CACertificateIdentifier", &R::ca_certificate_identifier},
      XmlField{"DBSubnetGroupName", &R::db_subnet_group_name},
      XmlField{"PendingCloudwatchLogsExports",
               &R::pending_cloudwatch_logs_exports},
  };
};

// The items of an instance's StatusInfos list. Their Status is a separate field from the
// instance's own DBInstanceStatus.
template <>
struct XmlRecord<DBInstanceStatusInfo> {
  using R = DBInstanceStatusInfo;
  static constexpr auto kFields = std::tuple{
      XmlField{"StatusType", &R::status_type},
      XmlField{"Normal", &R::normal},
      XmlField{"Status", &R::status},
      XmlField{"Message", &R::message},
  };
};

// For an instance this is the one place where the current port is found; the DBInstance table has
// no Port entry, whereas a cluster carries Port directly.
template <>
struct XmlRecord<Endpoint> {
  using R = Endpoint;
  static constexpr auto kFields = std::tuple{
      XmlField{"Address", &R::address},
      XmlField{"Port", &R::port},
      XmlField{"HostedZoneId", &R::hosted_zone_id},
  };
};

template <>
struct XmlRecord<DBInstance> {
  using R = DBInstance;
  // Put a new field at its place in the model rather than at the end, since the position has a
  // bearing on which malformed value gets reported. The same field needs a line in the test's JSON
  // conversion, or the comparison with botocore will not cover it.
  static constexpr auto kFields = std::tuple{
      XmlField{"DBInstanceIdentifier", &R::db_instance_identifier},
      XmlField{"DBInstanceClass", &R::db_instance_class},
      XmlField{"Engine", &R::engine},
      XmlField{"DBInstanceStatus", &R::db_instance_status},
      XmlField{"Endpoint", &R::endpoint},
      XmlField{"InstanceCreateTime", &R::instance_create_time},
      XmlField{"PreferredBackupWindow", &R::preferred_backup_window},
      XmlField{"BackupRetentionPeriod", &R::backup_retention_period},
      XmlField{"VpcSecurityGroups", &R::vpc_security_groups,
               "VpcSecurityGroupMembership"},
      XmlField{"AvailabilityZone", &R::availability_zone},
      XmlField{"DBSubnetGroup", &R::db_subnet_group},
      XmlField{"PreferredMaintenanceWindow", &R::preferred_maintenance_window},
      XmlField{"PendingModifiedValues", &R::pending_modified_values},
      XmlField{"LatestRestorableTime", &R::latest_restorable_time},
      XmlField{"EngineVersion", &R::engine_version},
      XmlField{"AutoMinorVersionUpgrade", &R::auto_minor_version_upgrade},
      XmlField{"PubliclyAccessible", &R::publicly_accessible},
      XmlField{"StatusInfos", &R::status_infos, "DBInstanceStatusInfo"},
      XmlField{"DBClusterIdentifier", &R::db_cluster_identifier},
      XmlField{"StorageEncrypted", &R::storage_encrypted},
      XmlField{"KmsKeyId", &R::kms_key_id},
      XmlField{"DbiResourceId", &R::dbi_resource_id},
      XmlField{"CACertificateIdentifier", &R::ca_certificate_identifier},
      XmlField{"CopyTagsToSnapshot", &R::copy_tags_to_snapshot},
      XmlField{"PromotionTier", &R::promotion_tier},
      XmlField{"DBInstanceArn", &R::db_instance_arn},
      XmlField{"EnabledCloudwatchLogsExports",
               &R::enabled_cloudwatch_logs_exports, "member"},
  };
};

// A cluster holds up to 16 instances, and an answer lists them on one
// page.
template <>
inline constexpr size_t kXmlListRoom<DBInstance> = 16;

// Read as the <Tag> items of a TagList.
template <>
struct XmlRecord<Tag> {
  static constexpr auto kFields =
      std::tuple{XmlField{"Key", &Tag::key}, XmlField{"Value", &Tag::value}};
};

// The list must stay distinguishable from a missing one: <DBClusters/> gives a list of size zero,
// while an answer without the element leaves the field unset, and the client turns that into an
// error.
template <>
struct XmlRecord<DescribeDBClustersOutput> {
  using R = DescribeDBClustersOutput;
  static constexpr auto kFields = std::tuple{
      XmlField{"Marker", &R::marker},
      XmlField{"DBClusters", &R::db_clusters, "DBCluster"},
  };
};

// Marker drives the paging of DescribeDBInstances: while a page sets it, the client asks for the
// next one with that token. As with clusters, an unset list is an error and an empty one is a
// valid answer.
template <>
struct XmlRecord<DescribeDBInstancesOutput> {
  using R = DescribeDBInstancesOutput;
  static constexpr auto kFields = std::tuple{
      XmlField{"Marker", &R::marker},
      XmlField{"DBInstances", &R::db_instances, "DBInstance"},
  };
};

// No Marker here, so nothing in this record could announce a further page. An empty <TagList/>
// means a resource without tags, whereas a missing element makes the call fail.
template <>
struct XmlRecord<ListTagsForResourceOutput> {
  static constexpr auto kFields = std::tuple{
      XmlField{"TagList", &ListTagsForResourceOutput::tag_list, "Tag"}};
};

}  // namespace ox::cloud
