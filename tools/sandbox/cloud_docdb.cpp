// The DocumentDB management API of the cloud: DescribeDBClusters,
// DescribeDBInstances and ListTagsForResource over the stored clusters and
// instances, in pages, as the Query protocol answers them.
#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "sandbox/cloud_wire.h"

namespace ox::sandbox {
namespace {

// Answers the read operations of the DocumentDB management API with XML built from the stored
// clusters and instances. A Describe call settles its page first, then reads the filters, collects
// pointers to the matching records and writes only the slice that belongs to the page, with a
// marker if more remain. Filters, identifiers and ARNs compare without regard to case. The records
// are shared with the control routes that edit them, and must not change between the collecting
// and the writing. Faults can bend an answer by dropping filters or by never ending the pages.
struct Filter {
  std::string name;
  std::vector<std::string> values;
};

// Filters.Filter.N.Name and Filters.Filter.N.Values.Value.M, both counted
// from 1. Other keys under "Filters." are refused rather than ignored: a
// client that spells the list items wrongly would otherwise see every
// record as if it had asked for its own.
Result<std::vector<Filter>> ParseFilters(
    const std::map<std::string, std::string>& form,
    std::initializer_list<std::string_view> known) {
  // Names and values are gathered apart because the form's keys come in text order, which puts
  // "10" before "2" and may bring values before their name or after it. Maps keyed by number
  // restore the client's order and allow gaps.
  std::map<int64_t, Filter> by_index;
  std::map<int64_t, std::map<int64_t, std::string>> values;
  for (const auto& [key, value] : form) {
    if (key == "Filters" && value.empty()) continue;  // an empty list
    if (!key.starts_with("Filters.")) continue;
    const auto parts = StrSplit(key, '.');
    std::optional<int64_t> n;
    // n stays empty if the second part is not "Filter" or the index is not a number, so such keys
    // fall through to the refusal at the end of the loop.
    if (parts.size() >= 4 && parts[1] == "Filter") n = ParseInt(parts[2]);
    if (n && *n >= 1 && parts.size() == 4 && parts[3] == "Name") {
      by_index[*n].name = value;
      continue;
    }
    // "Filters.Filter.1.Values.Value.2" splits into six parts, with the filter's index at 2 and
    // the value's index at 5. A list item spelled "member" instead of "Value" does not match and
    // is refused.
    if (n && *n >= 1 && parts.size() == 6 && parts[3] == "Values" &&
        parts[4] == "Value") {
      if (auto m = ParseInt(parts[5]); m && *m >= 1) {
        values[*n][*m] = value;
        continue;
      }
    }
    return Unexpected(Errorf("Unrecognized parameter: {}", key));
  }
  std::vector<Filter> out;
  for (auto& [n, f] : by_index) {
    // values[n] makes an empty entry for a filter that has only a name, which the check for no
    // values then refuses.
    for (auto& [m, v] : values[n]) f.values.push_back(v);
    // Filter names must match exactly, case included, unlike filter values.
    if (std::ranges::find(known, f.name) == known.end()) {
      return Unexpected(Errorf("Unrecognized filter name: {}", f.name));
    }
    if (f.values.empty()) {
      return Unexpected(Errorf("Filter {} has no values", f.name));
    }
    out.push_back(std::move(f));
  }
  // The loop above visits only filters that have a name. Values sent under a number with no name
  // would otherwise be dropped silently and the result would be wider than the client asked for.
  for (const auto& [n, v] : values) {
    if (!by_index.contains(n)) {
      return Unexpected(Errorf("Filter {} has no name", n));
    }
  }
  return out;
}

// True if any value equals any candidate, so the values of one filter are alternatives. Callers
// pass both the identifier and the ARN where either may be used.
bool AnyMatches(const std::vector<std::string>& values,
                std::initializer_list<std::string_view> candidates) {
  for (const auto& v : values) {
    for (auto c : candidates) {
      if (EqualsIgnoreCase(v, c)) return true;
    }
  }
  return false;
}

// MaxRecords (20..100, default 100) and Marker of the Describe operations:
// the offset of the page and its size. False after failing `answer`.
bool PageOf(const CloudRequest& req, const std::string& scope, size_t cap,
            size_t& offset, size_t& size, CloudAnswer& answer) {
  size = 100;
  if (req.Has("MaxRecords")) {
    const std::string text = req.Field("MaxRecords");
    auto n = ParseInt(text);
    if (!n) {
      answer.Fail(400, "InvalidParameterValue",
                  fmt::format("Invalid value {} for MaxRecords", text));
      return false;
    }
    // Out of range is an error, not something to clamp: 19 and 101 are refused, 20 and 100 are
    // accepted.
    if (*n < 20 || *n > 100) {
      answer.Fail(400, "InvalidParameterValue",
                  fmt::format("Invalid value {} for MaxRecords. Must be "
                              "between 20 and 100",
                              *n));
      return false;
    }
    size = static_cast<size_t>(*n);
  }
  // The configured cap comes after the range check and may go below 20, so a test can get several
  // pages from a few records: a cap of 2 turns a request for 50 into pages of 2. Zero means no
  // cap.
  if (cap > 0) size = std::min(size, cap);
  offset = 0;
  if (req.Has("Marker")) {
    // The scope is the operation's name, the same text given to PageToken when the marker was
    // written. The two must stay equal, or markers handed out would not be readable.
    auto at = ReadPageToken(req.Field("Marker"), scope);
    if (!at) {
      answer.Fail(400, "InvalidParameterValue", "Invalid marker");
      return false;
    }
    offset = *at;
  }
  return true;
}

}  // namespace

// Writes either a failure or a full XML body into `answer`. An identifier that matches nothing is
// a 404, while filters that match nothing give an empty list.
void CloudService::DescribeClusters(const CloudRequest& req,
                                    CloudAnswer& answer) {
  size_t offset = 0, size = 0;
  if (!PageOf(req, "DescribeDBClusters", options_.docdb_page_size, offset, size,
              answer)) {
    return;
  }
  // The matching below treats any name other than "db-cluster-id" as the engine, so a name added
  // to this list needs its own branch there.
  auto filters = ParseFilters(req.form, {"db-cluster-id", "engine"});
  if (!filters) {
    return answer.Fail(400, "InvalidParameterValue", filters.error().Message());
  }
  // The filters are dropped only after they were parsed, so a malformed one is refused even under
  // this fault.
  if (req.quirk == CloudFault::Quirk::kIgnoreFilters) filters->clear();
  const std::string id = req.Field("DBClusterIdentifier");
  std::vector<const DocdbCluster*> found;
  // Kept apart from the filter result: a cluster that exists but is filtered out gives an empty
  // list, not the not-found fault.
  bool id_known = false;
  for (const auto& [key, c] : clusters_) {
    if (!id.empty()) {
      if (!EqualsIgnoreCase(c.identifier, id) && !EqualsIgnoreCase(c.arn, id))
        continue;
      id_known = true;
    }
    // All filters must pass, while one matching value is enough within each: db-cluster-id of a or
    // b together with engine docdb finds a and b only if their engine is docdb.
    bool pass = true;
    for (const Filter& f : *filters) {
      if (f.name == "db-cluster-id") {
        pass = pass && AnyMatches(f.values, {c.identifier, c.arn});
      } else {  // engine
        pass = pass && AnyMatches(f.values, {c.engine});
      }
    }
    if (pass) found.push_back(&c);
  }
  if (!id.empty() && !id_known) {
    return answer.Fail(404, "DBClusterNotFoundFault",
                       fmt::format("DBCluster {} not found.", id));
  }

  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kRdsNamespace, "DescribeDBClusters", answer.request_id);
  // With 5 matches and pages of 2, offsets 0 and 2 send markers for 2 and 4; at offset 4 the sum
  // is 6, so no marker follows. The endless fault sends one regardless, and pages past the end are
  // then empty lists.
  if (offset + size < found.size() ||
      req.quirk == CloudFault::Quirk::kEndlessPages) {
    Add(result, "Marker", PageToken("DescribeDBClusters", offset + size));
  }
  pugi::xml_node list = result.append_child("DBClusters");
  for (size_t n = offset; n < found.size() && n < offset + size; ++n) {
    const DocdbCluster& c = *found[n];
    pugi::xml_node x = list.append_child("DBCluster");
    // A field named in the record's omit set gives a null node and is left out of the answer. Only
    // the cluster's direct children go through this; elements nested inside them are written with
    // Add and cannot be omitted one by one.
    auto add = [&](const char* name) {
      return c.omit.contains(name) ? pugi::xml_node() : x.append_child(name);
    };
    auto text = [&](const char* name, const std::string& value) {
      if (auto node = add(name)) node.text().set(value.c_str());
    };
    if (auto zones = add("AvailabilityZones")) {
      // Zones are the region with a letter appended, such as us-east-1a.
      for (char z : {'a', 'b', 'c'}) {
        Add(zones, "AvailabilityZone", options_.region + z);
      }
    }
    text("BackupRetentionPeriod", std::to_string(c.backup_retention_period));
    text("DBClusterIdentifier", c.identifier);
    text("DBClusterParameterGroup", c.parameter_group);
    text("DBSubnetGroup", c.subnet_group);
    text("Status", c.status);
    text("EarliestRestorableTime", IsoTime(c.create_time));
    text("Endpoint", c.endpoint);
    text("ReaderEndpoint", c.reader_endpoint);
    text("MultiAZ", Bool(c.multi_az));
    text("Engine", c.engine);
    text("EngineVersion", c.engine_version);
    text("LatestRestorableTime", IsoTime(c.latest_restorable_time));
    text("Port", std::to_string(c.port));
    text("MasterUsername", c.master_username);
    text("PreferredBackupWindow", "07:00-07:30");
    text("PreferredMaintenanceWindow", "sun:09:05-sun:09:35");
    // Written with no content, so the client sees an empty list rather than a missing field.
    add("ReadReplicaIdentifiers");
    if (auto members = add("DBClusterMembers")) {
      // Members are not stored with the cluster but found by scanning the instances for its
      // identifier, so an instance added or removed shows up in the next answer.
      for (const auto& [k, i] : instances_) {
        if (!EqualsIgnoreCase(i.cluster, c.identifier)) continue;
        pugi::xml_node m = members.append_child("DBClusterMember");
        Add(m, "DBInstanceIdentifier", i.identifier);
        Add(m, "IsClusterWriter", Bool(i.writer));
        Add(m, "DBClusterParameterGroupStatus", "in-sync");
        Add(m, "PromotionTier", i.promotion_tier);
      }
    }
    if (auto groups = add("VpcSecurityGroups")) {
      pugi::xml_node g = groups.append_child("VpcSecurityGroupMembership");
      Add(g, "VpcSecurityGroupId", "sg-0123456789abcdef0");
      Add(g, "Status", "active");
    }
    text("HostedZoneId", c.hosted_zone_id);
    text("StorageEncrypted", Bool(c.storage_encrypted));
    // An unencrypted cluster has no key, so the element is missing altogether and not sent empty.
    if (c.storage_encrypted) {
      text("KmsKeyId", fmt::format("arn:{}:kms:{}:{}:key/"
                                   "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d",
                                   PartitionOf(options_.region).name,
                                   options_.region, options_.account));
    }
    text("DbClusterResourceId", c.resource_id);
    text("DBClusterArn", c.arn);
    add("AssociatedRoles");
    text("ClusterCreateTime", IsoTime(c.create_time));
    if (auto logs = add("EnabledCloudwatchLogsExports")) {
      Add(logs, "member", "audit");
      Add(logs, "member", "profiler");
    }
    text("DeletionProtection", Bool(c.deletion_protection));
    // Newer than the 2014-10-31 model: clients must skip what they do not
    // know, as they must with the real service.
    text("StorageType", "standard");
  }
  answer.body = XmlText(doc);
}

// Follows the same steps as DescribeClusters, but also looks up each instance's cluster, which
// need not be stored.
void CloudService::DescribeInstances(const CloudRequest& req,
                                     CloudAnswer& answer) {
  size_t offset = 0, size = 0;
  if (!PageOf(req, "DescribeDBInstances", options_.docdb_page_size, offset,
              size, answer)) {
    return;
  }
  // As with clusters, the last branch of the matching stands for "db-instance-id", so this list
  // and those branches have to change together.
  auto filters = ParseFilters(req.form, {"db-cluster-id", "db-instance-id"});
  if (!filters) {
    return answer.Fail(400, "InvalidParameterValue", filters.error().Message());
  }
  if (req.quirk == CloudFault::Quirk::kIgnoreFilters) filters->clear();
  const Partition part = PartitionOf(options_.region);
  const std::string id = req.Field("DBInstanceIdentifier");
  std::vector<const DocdbInstance*> found;
  bool id_known = false;
  for (const auto& [key, i] : instances_) {
    if (!id.empty()) {
      if (!EqualsIgnoreCase(i.identifier, id) && !EqualsIgnoreCase(i.arn, id))
        continue;
      id_known = true;
    }
    // The owning cluster's ARN, also when the cluster is not stored.
    auto owner = clusters_.find(AsciiStrToLower(i.cluster));
    // A filter may name the cluster by ARN, so one is put together from region and account when no
    // cluster is stored, for example arn:aws:rds:us-east-1:123456789012:cluster:docs. A stored
    // cluster's own ARN takes precedence.
    const std::string cluster_arn =
        owner != clusters_.end()
            ? owner->second.arn
            : fmt::format("arn:{}:rds:{}:{}:cluster:{}", part.name,
                          options_.region, options_.account, i.cluster);
    bool pass = true;
    for (const Filter& f : *filters) {
      if (f.name == "db-cluster-id") {
        pass = pass && AnyMatches(f.values, {i.cluster, cluster_arn});
      } else {  // db-instance-id
        pass = pass && AnyMatches(f.values, {i.identifier, i.arn});
      }
    }
    if (pass) found.push_back(&i);
  }
  if (!id.empty() && !id_known) {
    return answer.Fail(404, "DBInstanceNotFound",
                       fmt::format("DBInstance {} not found.", id));
  }

  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kRdsNamespace, "DescribeDBInstances", answer.request_id);
  // The marker counts matches after filtering, so the client has to repeat the same filters with
  // it for the pages to join up.
  if (offset + size < found.size() ||
      req.quirk == CloudFault::Quirk::kEndlessPages) {
    Add(result, "Marker", PageToken("DescribeDBInstances", offset + size));
  }
  pugi::xml_node list = result.append_child("DBInstances");
  for (size_t n = offset; n < found.size() && n < offset + size; ++n) {
    const DocdbInstance& i = *found[n];
    auto owner = clusters_.find(AsciiStrToLower(i.cluster));
    // Null when the instance names a cluster that is not stored. The fields taken from the cluster
    // must then fall back: one day of backup retention and encrypted storage.
    const DocdbCluster* cluster =
        owner == clusters_.end() ? nullptr : &owner->second;
    pugi::xml_node x = list.append_child("DBInstance");
    auto add = [&](const char* name) {
      return i.omit.contains(name) ? pugi::xml_node() : x.append_child(name);
    };
    auto text = [&](const char* name, const std::string& value) {
      if (auto node = add(name)) node.text().set(value.c_str());
    };
    text("DBInstanceIdentifier", i.identifier);
    text("DBInstanceClass", i.instance_class);
    text("Engine", i.engine);
    text("DBInstanceStatus", i.status);
    // Omitting "Endpoint" drops the address, port and zone together, since they are written only
    // inside this element.
    if (auto ep = add("Endpoint")) {
      Add(ep, "Address", i.address);
      Add(ep, "Port", i.port);
      Add(ep, "HostedZoneId", "ZNKXH85TT8WVW");
    }
    text("InstanceCreateTime", IsoTime(i.create_time));
    text("PreferredBackupWindow", "07:00-07:30");
    text("BackupRetentionPeriod",
         std::to_string(cluster ? cluster->backup_retention_period : 1));
    if (auto groups = add("VpcSecurityGroups")) {
      pugi::xml_node g = groups.append_child("VpcSecurityGroupMembership");
      Add(g, "VpcSecurityGroupId", "sg-0123456789abcdef0");
      Add(g, "Status", "active");
    }
    text("AvailabilityZone", i.availability_zone);
    if (auto group = add("DBSubnetGroup")) {
      Add(group, "DBSubnetGroupName", "default");
      Add(group, "DBSubnetGroupDescription", "default");
      Add(group, "VpcId", "vpc-0a1b2c3d4e5f6a7b8");
      Add(group, "SubnetGroupStatus", "Complete");
      pugi::xml_node subnets = group.append_child("Subnets");
      // The letter serves twice, as the end of the subnet's identifier and as its zone, so the two
      // subnets differ in both.
      for (char z : {'a', 'b'}) {
        pugi::xml_node s = subnets.append_child("Subnet");
        Add(s, "SubnetIdentifier", fmt::format("subnet-0a1b2c3d4e5f6a7b{}", z));
        Add(s.append_child("SubnetAvailabilityZone"), "Name",
            options_.region + z);
        Add(s, "SubnetStatus", "Active");
      }
    }
    text("PreferredMaintenanceWindow", "tue:04:17-tue:04:47");
    // An empty element: no modification is ever reported as pending.
    add("PendingModifiedValues");
    text("EngineVersion", i.engine_version);
    text("AutoMinorVersionUpgrade", "true");
    text("PubliclyAccessible", "false");
    text("DBClusterIdentifier", i.cluster);
    const bool encrypted = cluster ? cluster->storage_encrypted : true;
    text("StorageEncrypted", Bool(encrypted));
    text("DbiResourceId", i.resource_id);
    text("CACertificateIdentifier", "rds-ca-rsa2048-g1");
    text("CopyTagsToSnapshot", "false");
    text("PromotionTier", std::to_string(i.promotion_tier));
    text("DBInstanceArn", i.arn);
    // Not in the 2014-10-31 model, as the real service sends it.
    if (auto cert = add("CertificateDetails")) {
      Add(cert, "CAIdentifier", "rds-ca-rsa2048-g1");
      Add(cert, "ValidTill", "2025-02-27T18:28:00Z");
    }
  }
  answer.body = XmlText(doc);
}

// Looks the resource up by ARN alone; a plain identifier is refused as an invalid name.
void CloudService::ListTags(const CloudRequest& req, CloudAnswer& answer) {
  if (!req.Has("ResourceName")) {
    return answer.Fail(400, "MissingParameter",
                       "The request must contain the parameter ResourceName");
  }
  const std::string name = req.Field("ResourceName");
  // Stays null until a record matches, which tells an unknown resource from one with no tags: the
  // latter succeeds with an empty TagList. It points into the stored record, so that record must
  // stay in place until the XML is written.
  const std::vector<CloudTag>* tags = nullptr;
  for (const auto& [k, c] : clusters_) {
    if (EqualsIgnoreCase(c.arn, name)) tags = &c.tags;
  }
  for (const auto& [k, i] : instances_) {
    if (EqualsIgnoreCase(i.arn, name)) tags = &i.tags;
  }
  if (tags == nullptr) {
    // The shape of the name picks the error. "arn:aws:rds:us-east-1:123456789012:cluster:docs" has
    // seven parts with the type at index 5, so it is a missing cluster; "db" there means a missing
    // instance, and anything else is a 400.
    const auto parts = StrSplit(name, ':');
    if (parts.size() >= 7 && parts[0] == "arn" && parts[5] == "cluster") {
      return answer.Fail(404, "DBClusterNotFoundFault",
                         fmt::format("DBCluster {} not found.", name));
    }
    if (parts.size() >= 7 && parts[0] == "arn" && parts[5] == "db") {
      return answer.Fail(404, "DBInstanceNotFound",
                         fmt::format("DBInstance {} not found.", name));
    }
    return answer.Fail(400, "InvalidParameterValue",
                       fmt::format("Invalid resource name: {}", name));
  }
  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kRdsNamespace, "ListTagsForResource", answer.request_id);
  pugi::xml_node list = result.append_child("TagList");
  for (const CloudTag& t : *tags) {
    pugi::xml_node tag = list.append_child("Tag");
    Add(tag, "Key", t.key);
    Add(tag, "Value", t.value);
  }
  answer.body = XmlText(doc);
}

}  // namespace ox::sandbox
