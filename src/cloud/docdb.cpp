#include "cloud/docdb.h"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <utility>

#include "cloud/endpoints.h"
#include "cloud/xml_fields.h"
#include "core/gotext.h"
#include "core/paging.h"

namespace ox::cloud {
namespace {

// Filters.Filter.N.Name and Filters.Filter.N.Values.Value.M, counted from
// 1; an empty list is sent as its bare name with an empty value.
void AddFilters(FormParams& p, const std::optional<std::vector<Filter>>& fs) {
  if (!fs) return;
  if (fs->empty()) {
    p.emplace_back("Filters", "");
    return;
  }
  for (size_t i = 0; i < fs->size(); ++i) {
    const Filter& f = (*fs)[i];
    const std::string prefix = fmt::format("Filters.Filter.{}", i + 1);
    p.emplace_back(prefix + ".Name", f.Name);
    if (f.Values.empty()) {
      p.emplace_back(prefix + ".Values", "");
      continue;
    }
    for (size_t j = 0; j < f.Values.size(); ++j) {
      p.emplace_back(fmt::format("{}.Values.Value.{}", prefix, j + 1),
                     f.Values[j]);
    }
  }
}

void AddPaging(FormParams& p, const std::optional<int64_t>& max_records,
               const std::optional<std::string>& marker) {
  if (max_records) p.emplace_back("MaxRecords", std::to_string(*max_records));
  if (marker) p.emplace_back("Marker", *marker);
}

}  // namespace

// The element tables of the records, in the model's order (which decides
// which fault is reported when several values are malformed).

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

namespace {

// The service always sends the list, empty as <Name/>: an answer without
// it is broken, and reading it as "none" would have the caller delete what
// the list should have held.
Error NoList(std::string_view op, std::string_view list) {
  return Errorf("{}: the answer holds no <{}> list", op, list);
}

}  // namespace

FormParams DescribeDBClustersParams(const DescribeDBClustersInput& in) {
  FormParams p;
  if (in.DBClusterIdentifier) {
    p.emplace_back("DBClusterIdentifier", *in.DBClusterIdentifier);
  }
  AddFilters(p, in.Filters);
  AddPaging(p, in.MaxRecords, in.Marker);
  return p;
}

FormParams DescribeDBInstancesParams(const DescribeDBInstancesInput& in) {
  FormParams p;
  if (in.DBInstanceIdentifier) {
    p.emplace_back("DBInstanceIdentifier", *in.DBInstanceIdentifier);
  }
  AddFilters(p, in.Filters);
  AddPaging(p, in.MaxRecords, in.Marker);
  return p;
}

FormParams ListTagsForResourceParams(const ListTagsForResourceInput& in) {
  FormParams p{{"ResourceName", in.ResourceName}};
  AddFilters(p, in.Filters);
  return p;
}

namespace {

// Reads one answer's <OpResult>, which must hold the operation's list.
template <typename Output>
Result<Output> ReadAnswer(pugi::xml_node result, std::string_view op,
                          const char* list) {
  if (!result.child(list)) return Unexpected(NoList(op, list));
  XmlReader rd;
  Output out;
  ReadXml(rd, result, &out);
  if (rd.err) return Unexpected(rd.err.Wrap(op));
  return out;
}

}  // namespace

Result<DescribeDBClustersOutput> ReadDescribeDBClusters(pugi::xml_node result) {
  return ReadAnswer<DescribeDBClustersOutput>(result, "DescribeDBClusters",
                                              "DBClusters");
}

Result<DescribeDBInstancesOutput> ReadDescribeDBInstances(
    pugi::xml_node result) {
  return ReadAnswer<DescribeDBInstancesOutput>(result, "DescribeDBInstances",
                                               "DBInstances");
}

Result<ListTagsForResourceOutput> ReadListTagsForResource(
    pugi::xml_node result) {
  return ReadAnswer<ListTagsForResourceOutput>(result, "ListTagsForResource",
                                               "TagList");
}

DocdbClient::DocdbClient(ServiceConfig cfg)
    : client_(std::move(cfg), std::string(kDocdbApiVersion)) {}

Result<DescribeDBClustersOutput> DocdbClient::DescribeDBClusters(
    const DescribeDBClustersInput& in) {
  Result<QueryResponse> r =
      client_.Call("DescribeDBClusters", DescribeDBClustersParams(in));
  if (!r) return Unexpected(r.error());
  return ReadDescribeDBClusters(r->result);
}

Result<DescribeDBInstancesOutput> DocdbClient::DescribeDBInstances(
    const DescribeDBInstancesInput& in) {
  DescribeDBInstancesOutput all;
  all.DBInstances.emplace();
  DescribeDBInstancesInput page_in = in;
  // A service that hands out a Marker it handed out before would keep us
  // here forever; one that hands out ever new ones is stopped by the budget.
  std::set<std::string> seen;
  PageBudget budget("DescribeDBInstances");
  for (;;) {
    Result<QueryResponse> r =
        client_.Call("DescribeDBInstances", DescribeDBInstancesParams(page_in));
    if (!r) return Unexpected(r.error());
    Result<DescribeDBInstancesOutput> page = ReadDescribeDBInstances(r->result);
    if (!page) return Unexpected(page.error());
    if (all.DBInstances->empty()) {
      all.DBInstances = std::move(page->DBInstances);  // the usual one page
    } else {
      all.DBInstances->reserve(all.DBInstances->size() +
                               page->DBInstances->size());
      for (DBInstance& i : *page->DBInstances) {
        all.DBInstances->push_back(std::move(i));
      }
    }
    const bool more = page->Marker && !page->Marker->empty();
    if (Error err = budget.Add(r->body_bytes, more)) return Unexpected(err);
    if (!more) return all;
    if (!seen.insert(*page->Marker).second) {
      return Unexpected(Errorf(
          "DescribeDBInstances: the service returned the Marker {} again",
          gotext::Quote(*page->Marker)));
    }
    page_in.Marker = std::move(page->Marker);
  }
}

Result<ListTagsForResourceOutput> DocdbClient::ListTagsForResource(
    const ListTagsForResourceInput& in) {
  Result<QueryResponse> r =
      client_.Call("ListTagsForResource", ListTagsForResourceParams(in));
  if (!r) return Unexpected(r.error());
  return ReadListTagsForResource(r->result);
}

Result<std::shared_ptr<DocdbClient>> NewDocdbClient(const std::string& region,
                                                    DocdbClientOptions opts) {
  Result<ServiceConfig> cfg =
      MakeServiceConfig(kDocdbService, region, std::move(opts));
  if (!cfg) return Unexpected(cfg.error());
  return std::make_shared<DocdbClient>(std::move(*cfg));
}

}  // namespace ox::cloud
