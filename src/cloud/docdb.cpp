#include "cloud/docdb.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "cloud/endpoints.h"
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

VpcSecurityGroupMembership ReadVpcSg(XmlReader& rd, pugi::xml_node n) {
  return {rd.String(n, "VpcSecurityGroupId"), rd.String(n, "Status")};
}

DBCluster ReadCluster(XmlReader& rd, pugi::xml_node n) {
  DBCluster c;
  c.AvailabilityZones =
      rd.StringList(n, "AvailabilityZones", "AvailabilityZone");
  c.BackupRetentionPeriod = rd.Int(n, "BackupRetentionPeriod");
  c.DBClusterIdentifier = rd.String(n, "DBClusterIdentifier");
  c.DBClusterParameterGroup = rd.String(n, "DBClusterParameterGroup");
  c.DBSubnetGroup = rd.String(n, "DBSubnetGroup");
  c.Status = rd.String(n, "Status");
  c.PercentProgress = rd.String(n, "PercentProgress");
  c.EarliestRestorableTime = rd.Timestamp(n, "EarliestRestorableTime");
  c.Endpoint = rd.String(n, "Endpoint");
  c.ReaderEndpoint = rd.String(n, "ReaderEndpoint");
  c.MultiAZ = rd.Bool(n, "MultiAZ");
  c.Engine = rd.String(n, "Engine");
  c.EngineVersion = rd.String(n, "EngineVersion");
  c.LatestRestorableTime = rd.Timestamp(n, "LatestRestorableTime");
  c.Port = rd.Int(n, "Port");
  c.MasterUsername = rd.String(n, "MasterUsername");
  c.PreferredBackupWindow = rd.String(n, "PreferredBackupWindow");
  c.PreferredMaintenanceWindow = rd.String(n, "PreferredMaintenanceWindow");
  c.ReplicationSourceIdentifier = rd.String(n, "ReplicationSourceIdentifier");
  c.ReadReplicaIdentifiers =
      rd.StringList(n, "ReadReplicaIdentifiers", "ReadReplicaIdentifier");
  c.DBClusterMembers = rd.List<DBClusterMember>(
      n, "DBClusterMembers", "DBClusterMember", [&](pugi::xml_node m) {
        return DBClusterMember{rd.String(m, "DBInstanceIdentifier"),
                               rd.Bool(m, "IsClusterWriter"),
                               rd.String(m, "DBClusterParameterGroupStatus"),
                               rd.Int(m, "PromotionTier")};
      });
  c.VpcSecurityGroups = rd.List<VpcSecurityGroupMembership>(
      n, "VpcSecurityGroups", "VpcSecurityGroupMembership",
      [&](pugi::xml_node m) { return ReadVpcSg(rd, m); });
  c.HostedZoneId = rd.String(n, "HostedZoneId");
  c.StorageEncrypted = rd.Bool(n, "StorageEncrypted");
  c.KmsKeyId = rd.String(n, "KmsKeyId");
  c.DbClusterResourceId = rd.String(n, "DbClusterResourceId");
  c.DBClusterArn = rd.String(n, "DBClusterArn");
  c.AssociatedRoles = rd.List<DBClusterRole>(
      n, "AssociatedRoles", "DBClusterRole", [&](pugi::xml_node m) {
        return DBClusterRole{rd.String(m, "RoleArn"), rd.String(m, "Status")};
      });
  c.CloneGroupId = rd.String(n, "CloneGroupId");
  c.ClusterCreateTime = rd.Timestamp(n, "ClusterCreateTime");
  // The one list of this model whose items are <member>.
  c.EnabledCloudwatchLogsExports =
      rd.StringList(n, "EnabledCloudwatchLogsExports", "member");
  c.DeletionProtection = rd.Bool(n, "DeletionProtection");
  return c;
}

std::optional<DBSubnetGroup> ReadSubnetGroup(XmlReader& rd,
                                             pugi::xml_node parent) {
  pugi::xml_node n = parent.child("DBSubnetGroup");
  if (!n) return std::nullopt;
  DBSubnetGroup g;
  g.DBSubnetGroupName = rd.String(n, "DBSubnetGroupName");
  g.DBSubnetGroupDescription = rd.String(n, "DBSubnetGroupDescription");
  g.VpcId = rd.String(n, "VpcId");
  g.SubnetGroupStatus = rd.String(n, "SubnetGroupStatus");
  g.Subnets = rd.List<Subnet>(n, "Subnets", "Subnet", [&](pugi::xml_node s) {
    Subnet out;
    out.SubnetIdentifier = rd.String(s, "SubnetIdentifier");
    if (pugi::xml_node az = s.child("SubnetAvailabilityZone")) {
      out.SubnetAvailabilityZone = AvailabilityZone{rd.String(az, "Name")};
    }
    out.SubnetStatus = rd.String(s, "SubnetStatus");
    return out;
  });
  g.DBSubnetGroupArn = rd.String(n, "DBSubnetGroupArn");
  return g;
}

std::optional<PendingModifiedValues> ReadPending(XmlReader& rd,
                                                 pugi::xml_node parent) {
  pugi::xml_node n = parent.child("PendingModifiedValues");
  if (!n) return std::nullopt;
  PendingModifiedValues v;
  v.DBInstanceClass = rd.String(n, "DBInstanceClass");
  v.AllocatedStorage = rd.Int(n, "AllocatedStorage");
  v.MasterUserPassword = rd.String(n, "MasterUserPassword");
  v.Port = rd.Int(n, "Port");
  v.BackupRetentionPeriod = rd.Int(n, "BackupRetentionPeriod");
  v.MultiAZ = rd.Bool(n, "MultiAZ");
  v.EngineVersion = rd.String(n, "EngineVersion");
  v.LicenseModel = rd.String(n, "LicenseModel");
  v.Iops = rd.Int(n, "Iops");
  v.DBInstanceIdentifier = rd.String(n, "DBInstanceIdentifier");
  v.StorageType = rd.String(n, "StorageType");
  v.CACertificateIdentifier = rd.String(n, "CACertificateIdentifier");
  v.DBSubnetGroupName = rd.String(n, "DBSubnetGroupName");
  if (pugi::xml_node l = n.child("PendingCloudwatchLogsExports")) {
    v.PendingCloudwatchLogsExports = PendingCloudwatchLogsExports{
        rd.StringList(l, "LogTypesToEnable", "member"),
        rd.StringList(l, "LogTypesToDisable", "member")};
  }
  return v;
}

DBInstance ReadInstance(XmlReader& rd, pugi::xml_node n) {
  DBInstance i;
  i.DBInstanceIdentifier = rd.String(n, "DBInstanceIdentifier");
  i.DBInstanceClass = rd.String(n, "DBInstanceClass");
  i.Engine = rd.String(n, "Engine");
  i.DBInstanceStatus = rd.String(n, "DBInstanceStatus");
  if (pugi::xml_node e = n.child("Endpoint")) {
    i.Endpoint = Endpoint{rd.String(e, "Address"), rd.Int(e, "Port"),
                          rd.String(e, "HostedZoneId")};
  }
  i.InstanceCreateTime = rd.Timestamp(n, "InstanceCreateTime");
  i.PreferredBackupWindow = rd.String(n, "PreferredBackupWindow");
  i.BackupRetentionPeriod = rd.Int(n, "BackupRetentionPeriod");
  i.VpcSecurityGroups = rd.List<VpcSecurityGroupMembership>(
      n, "VpcSecurityGroups", "VpcSecurityGroupMembership",
      [&](pugi::xml_node m) { return ReadVpcSg(rd, m); });
  i.AvailabilityZone = rd.String(n, "AvailabilityZone");
  i.DBSubnetGroup = ReadSubnetGroup(rd, n);
  i.PreferredMaintenanceWindow = rd.String(n, "PreferredMaintenanceWindow");
  i.PendingModifiedValues = ReadPending(rd, n);
  i.LatestRestorableTime = rd.Timestamp(n, "LatestRestorableTime");
  i.EngineVersion = rd.String(n, "EngineVersion");
  i.AutoMinorVersionUpgrade = rd.Bool(n, "AutoMinorVersionUpgrade");
  i.PubliclyAccessible = rd.Bool(n, "PubliclyAccessible");
  i.StatusInfos = rd.List<DBInstanceStatusInfo>(
      n, "StatusInfos", "DBInstanceStatusInfo", [&](pugi::xml_node s) {
        return DBInstanceStatusInfo{
            rd.String(s, "StatusType"), rd.Bool(s, "Normal"),
            rd.String(s, "Status"), rd.String(s, "Message")};
      });
  i.DBClusterIdentifier = rd.String(n, "DBClusterIdentifier");
  i.StorageEncrypted = rd.Bool(n, "StorageEncrypted");
  i.KmsKeyId = rd.String(n, "KmsKeyId");
  i.DbiResourceId = rd.String(n, "DbiResourceId");
  i.CACertificateIdentifier = rd.String(n, "CACertificateIdentifier");
  i.CopyTagsToSnapshot = rd.Bool(n, "CopyTagsToSnapshot");
  i.PromotionTier = rd.Int(n, "PromotionTier");
  i.DBInstanceArn = rd.String(n, "DBInstanceArn");
  i.EnabledCloudwatchLogsExports =
      rd.StringList(n, "EnabledCloudwatchLogsExports", "member");
  return i;
}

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

Result<DescribeDBClustersOutput> ReadDescribeDBClusters(pugi::xml_node result) {
  if (!result.child("DBClusters")) {
    return Unexpected(NoList("DescribeDBClusters", "DBClusters"));
  }
  XmlReader rd;
  DescribeDBClustersOutput out;
  out.Marker = rd.String(result, "Marker");
  out.DBClusters =
      rd.List<DBCluster>(result, "DBClusters", "DBCluster",
                         [&](pugi::xml_node n) { return ReadCluster(rd, n); });
  if (rd.err) return Unexpected(rd.err.Wrap("DescribeDBClusters"));
  return out;
}

Result<DescribeDBInstancesOutput> ReadDescribeDBInstances(
    pugi::xml_node result) {
  if (!result.child("DBInstances")) {
    return Unexpected(NoList("DescribeDBInstances", "DBInstances"));
  }
  XmlReader rd;
  DescribeDBInstancesOutput out;
  out.Marker = rd.String(result, "Marker");
  out.DBInstances = rd.List<DBInstance>(
      result, "DBInstances", "DBInstance",
      [&](pugi::xml_node n) { return ReadInstance(rd, n); });
  if (rd.err) return Unexpected(rd.err.Wrap("DescribeDBInstances"));
  return out;
}

Result<ListTagsForResourceOutput> ReadListTagsForResource(
    pugi::xml_node result) {
  if (!result.child("TagList")) {
    return Unexpected(NoList("ListTagsForResource", "TagList"));
  }
  XmlReader rd;
  ListTagsForResourceOutput out;
  out.TagList = rd.List<Tag>(result, "TagList", "Tag", [&](pugi::xml_node n) {
    return Tag{rd.String(n, "Key"), rd.String(n, "Value")};
  });
  if (rd.err) return Unexpected(rd.err.Wrap("ListTagsForResource"));
  return out;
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
    for (DBInstance& i : *page->DBInstances) {
      all.DBInstances->push_back(std::move(i));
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
