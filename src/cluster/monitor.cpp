#include "cluster/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "cluster/text.h"
#include "core/gotext.h"
#include "core/ident.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::cluster {

std::string InstanceKey(uint64_t cluster_host_id,
                        const std::optional<std::string>& instance_arn) {
  // Formatted on the stack: a cycle makes one key per instance.
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "docdb/{}/{}", cluster_host_id,
                 instance_arn ? std::string_view(*instance_arn)
                              : std::string_view());
  return Md5Hex(std::string_view(text.data(), text.size()));
}

std::string ARN::String() const {
  return fmt::format("arn:{}:{}:{}:{}:{}", partition, service, region,
                     account_id, resource);
}

namespace {

// The six sections of an ARN, viewed in `text`; the last one keeps any
// further ":".
using ArnSections = std::array<std::string_view, 6>;

Result<ArnSections> SplitARN(std::string_view text) {
  constexpr std::string_view kPrefix = "arn:";
  if (!text.starts_with(kPrefix)) {
    return Unexpected(Error("arn: invalid prefix"));
  }
  ArnSections parts;
  std::string_view rest = text;
  for (size_t i = 0; i < 5; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return Unexpected(Error("arn: not enough sections"));
    }
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[5] = rest;
  return parts;
}

}  // namespace

Result<ARN> ParseARN(std::string_view text) {
  auto split = SplitARN(text);
  if (!split) return Unexpected(split.error());
  const ArnSections& parts = *split;
  return ARN{.partition = std::string(parts[1]),
             .service = std::string(parts[2]),
             .region = std::string(parts[3]),
             .account_id = std::string(parts[4]),
             .resource = std::string(parts[5])};
}

namespace {

// The elements of an instance record the monitor acts on. Without them an
// instance would be keyed or named wrongly (one without its ARN keys as
// md5("docdb/<id>/"), a host no instance ever matches) or could not be
// told from another cluster's, so an answer holding such a record is
// refused whole: acting on the rest would delete the hosts of the
// instances it hides.
Error CheckInstanceRecords(const std::vector<cloud::DBInstance>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const cloud::DBInstance& inst = list[i];
    const std::pair<const char*, const std::optional<std::string>*> needed[] = {
        {"DBInstanceIdentifier", &inst.db_instance_identifier},
        {"DBInstanceArn", &inst.db_instance_arn},
        {"DBInstanceStatus", &inst.db_instance_status},
        {"DBClusterIdentifier", &inst.db_cluster_identifier}};
    for (const auto& [name, value] : needed) {
      if (!*value || (*value)->empty()) {
        return Errorf("instance record {} has no {}", i + 1, name);
      }
    }
    if (auto arn = SplitARN(*inst.db_instance_arn); !arn) {
      return Errorf("instance record {} has a bad DBInstanceArn: {}", i + 1,
                    arn.error());
    }
  }
  return Error();
}

// Why an instance the cloud listed is not one of the described cluster's
// (empty when it is): another cluster's, or in another account or region
// than the cluster's ARN names. REQUIRES: CheckInstanceRecords passed.
std::string ForeignInstance(const cloud::DBInstance& inst,
                            const std::string& cluster_id,
                            const ARN& cluster_arn) {
  if (*inst.db_cluster_identifier != cluster_id) {
    return fmt::format("it belongs to cluster {}, not {}",
                       gotext::Quote(*inst.db_cluster_identifier),
                       gotext::Quote(cluster_id));
  }
  const ArnSections arn = *SplitARN(*inst.db_instance_arn);
  if (arn[4] != cluster_arn.account_id || arn[3] != cluster_arn.region) {
    return fmt::format("its ARN {} is not in account {} and region {}",
                       gotext::Quote(*inst.db_instance_arn),
                       cluster_arn.account_id, cluster_arn.region);
  }
  return "";
}

}  // namespace

ClusterMonitor::ClusterMonitor(MonitorDeps deps) : deps_(std::move(deps)) {}

void ClusterMonitor::Report(Severity severity, const Error& err) {
  log::Warnf("{}", err);
  if (severity == Severity::kError) {
    deps_.state->Error("");
  } else {
    deps_.state->Warn("");
  }
}

Result<api::Host> ClusterMonitor::GetHost(uint64_t id) {
  auto reply =
      deps_.hosts->List({{{"host", id}, {"nest", ""}, {"noCache", "true"}}});
  if (reply.err) return Unexpected(reply.err);
  if (reply.value.size() != 1) {
    return Unexpected(Errorf("unexpected response retrieving host {}", id));
  }
  return std::move(reply.value.front());
}

Result<HostMap> ClusterMonitor::GetClusterHosts(uint64_t id) {
  // The same query every cycle: made once.
  if (cluster_hosts_query_id_ != id || cluster_hosts_query_.empty()) {
    cluster_hosts_query_ = {{{"host", fmt::format("(^{} and not {})", id, id)},
                             {"nest", ""},
                             {"noCache", "true"}}};
    cluster_hosts_query_id_ = id;
  }
  auto reply = deps_.hosts->List(cluster_hosts_query_);
  if (reply.err) return Unexpected(reply.err);
  HostMap known;
  for (api::Host& h : reply.value) {
    if (h.status != 0 || h.deleted > 0) continue;
    if (h.type != "docdb") {
      log::Warnf("Unexpected host type {} for host {}({})",
                 EscapeControls(h.type), EscapeControls(h.name),
                 EscapeControls(h.uuid));
      continue;
    }
    std::string key = h.uuid;
    known.insert_or_assign(std::move(key), std::move(h));
  }
  return known;
}

Error ClusterMonitor::SetUp() {
  // Whole ticks; a period below one pauses the subscription.
  deps_.ticks->SetPeriod(
      std::chrono::duration_cast<std::chrono::seconds>(deps_.poll_interval)
          .count(),
      -1);
  auto cluster = GetHost(deps_.cluster_host_id);
  if (!cluster) {
    return Errorf("Failed to fetch the cluster host {}: {}",
                  deps_.cluster_host_id, cluster.error());
  }
  auto parent = GetHost(cluster->parent);
  if (!parent) {
    return Errorf("Failed to fetch the parent host {}: {}", cluster->parent,
                  parent.error());
  }
  cluster_host_ = std::move(*cluster);
  parent_host_ = std::move(*parent);
  set_up_ = true;
  return Error();
}

void ClusterMonitor::Run() {
  if (Error err = SetUp()) {
    Report(Severity::kError, err);
    return;
  }
  auto ticks = deps_.ticks->C();
  while (ticks->Recv()) {
    if (!RunCycle()) return;
  }
}

// A failure of one of the steps up to the cluster's description is final:
// without the cluster's identity there is nothing to monitor. Any later
// failure ends the cycle only, and the next one tries again.
bool ClusterMonitor::RunCycle() {
  auto final_failure = [this](const Error& err) {
    Report(Severity::kError, err);
    return false;
  };
  if (!set_up_) {
    if (Error err = SetUp()) return final_failure(err);
  }
  auto identity = ReadIdentity();
  if (!identity) return final_failure(identity.error());
  if (Error err = ConnectToRegion(identity->arn)) return final_failure(err);
  auto cluster = DescribeCluster(identity->arn_text);
  if (!cluster) return final_failure(cluster.error());
  prev_arn_ = identity->arn;

  if (!PassStatusGate(*cluster)) return true;
  PublishAttributesAndTags(*cluster);
  auto known = ListKnownHosts();
  if (!known) {
    Report(Severity::kError, known.error());
    return true;
  }
  BringCredentialsIntoStep(*known, *identity);
  const std::string& cluster_id = *cluster->db_cluster_identifier;
  auto instances = DescribeInstances(cluster_id);
  if (!instances) {
    Report(Severity::kError, instances.error());
    return true;
  }
  ReconcileInstances(*instances, *known, cluster_id, identity->arn);
  deps_.state->Ok();
  return true;
}

// The cluster's ARN, from the cluster host's credentials, and the digest
// of the common credentials that sit beside it.
Result<ClusterMonitor::Identity> ClusterMonitor::ReadIdentity() {
  auto creds =
      deps_.hosts->GetCredentials(deps_.cluster_host_id, kCredentialType);
  if (creds.err || !creds.value) {
    return Unexpected(
        Errorf("Failed to fetch credentials for DocumentDB cluster host {}: {}",
               deps_.cluster_host_id, creds.err));
  }
  auto arn_entry = creds.value->find("arn");
  if (arn_entry == creds.value->end() || arn_entry->second.empty()) {
    return Unexpected(Error("DocumentDB cluster ARN is empty"));
  }
  auto arn = ParseARN(arn_entry->second);
  if (!arn) {
    return Unexpected(
        Errorf("Failed to parse DocumentDB cluster ARN: {}", arn.error()));
  }
  std::optional<CredsDigest> digest = CommonCredsDigest(*creds.value);
  // The text as read is the text ARN::String() would make: parsing keeps
  // every section and separator.
  std::string arn_text = arn_entry->second;
  Identity identity{.creds = std::move(*creds.value),
                    .arn = std::move(*arn),
                    .arn_text = std::move(arn_text),
                    .digest = digest};
  log::Debugf("DocumentDB cluster ARN: {}", EscapeControls(identity.arn_text));
  return identity;
}

// A cloud client for the ARN's region, made on the first cycle and remade
// only when the ARN moves to another region. A failed attempt leaves no
// client, so the next cycle tries again.
Error ClusterMonitor::ConnectToRegion(const ARN& arn) {
  if (svc_ && prev_arn_ && prev_arn_->region == arn.region) return Error();
  auto made = deps_.resolver->Resolve(arn.region);
  svc_ = made ? *made : nullptr;
  if (!made) return Errorf("Failed to create AWS session: {}", made.error());
  return Error();
}

// An answer without its list says nothing about the cluster; one whose
// record lacks the identifier would have the instances looked up under an
// empty name, and an empty list deletes every instance host.
Result<cloud::DBCluster> ClusterMonitor::DescribeCluster(
    const std::string& arn_text) {
  cloud::DescribeDBClustersInput in;
  in.db_cluster_identifier = arn_text;
  auto described = svc_->DescribeDBClusters(in);
  if (!described) {
    return Unexpected(
        Errorf("Failed to describe DocumentDB cluster: {}", described.error()));
  }
  if (!described->db_clusters) {
    return Unexpected(
        Error("Failed to describe DocumentDB cluster: the answer holds no "
              "DBClusters list"));
  }
  if (const size_t count = described->db_clusters->size(); count != 1) {
    return Unexpected(
        Errorf("Describing DocumentDB cluster with ARN {} produced {} "
               "records, expected 1",
               EscapeControls(arn_text), count));
  }
  cloud::DBCluster cluster = std::move(described->db_clusters->front());
  if (cluster.db_cluster_identifier.value_or("").empty()) {
    return Unexpected(
        Error("Failed to describe DocumentDB cluster: the cluster record has "
              "no DBClusterIdentifier"));
  }
  return cluster;
}

// A cluster that is changing is left alone until it settles. Status
// changes are told whatever the gate says.
bool ClusterMonitor::PassStatusGate(const cloud::DBCluster& cluster) {
  const bool open = CheckClusterStatus(cluster, prev_status_);
  prev_status_ = cluster.status.value_or("");
  return open;
}

void ClusterMonitor::PublishAttributesAndTags(const cloud::DBCluster& cluster) {
  SendClusterVars(cluster);
  SendClusterTags(cluster);
}

Result<HostMap> ClusterMonitor::ListKnownHosts() {
  auto known = GetClusterHosts(deps_.cluster_host_id);
  if (!known) {
    return Unexpected(Errorf("Failed to fetch hosts for cluster {}: {}",
                             deps_.cluster_host_id, known.error()));
  }
  if (log::Level() >= log::kDebug) {
    std::string list;
    for (const auto& [key, h] : *known) {
      list += fmt::format("{} ({}), ", h.name, h.uuid);
    }
    log::Debugf("Known cluster hosts: {}", EscapeControls(TrimListEnd(list)));
  }
  return known;
}

// Every known host is checked in the first cycle, after the cluster host's
// values changed and after a failed check or update; otherwise only the
// hosts that are listed for the first time are, once each. A registration
// that fails or is muted (dry-run) lists no new host, so it costs no reads.
// The digest moves on only here: a change first seen in a cycle stopped
// earlier must still be examined in a later one.
void ClusterMonitor::BringCredentialsIntoStep(const HostMap& known,
                                              const Identity& identity) {
  const bool check_all = !known.empty() && (!prev_digest_ || creds_failed_ ||
                                            identity.digest != prev_digest_);
  prev_digest_ = identity.digest;
  HostMap to_check;
  // Built in the list kept from the cycle before last, so that a steady
  // cycle allocates nothing here.
  std::vector<uint64_t>& in_step = creds_scratch_;
  in_step.clear();
  for (const auto& [key, h] : known) {
    if (!check_all && std::binary_search(creds_checked_hosts_.begin(),
                                         creds_checked_hosts_.end(), h.id)) {
      in_step.push_back(h.id);
    } else {
      to_check.emplace(key, h);
    }
  }
  if (!to_check.empty()) {
    auto out_of_step = CheckCommonCredentials(to_check, identity.digest);
    Error err = out_of_step ? SetCommonCredentials(*out_of_step, identity.creds)
                            : out_of_step.error();
    // A failed check of newcomers only is retried for them alone.
    if (check_all) creds_failed_ = static_cast<bool>(err);
    if (err) {
      // The failing host and call were logged where they failed.
      deps_.state->Warn("");
    } else {
      for (const auto& [key, h] : to_check) in_step.push_back(h.id);
    }
  }
  std::sort(in_step.begin(), in_step.end());
  in_step.erase(std::unique(in_step.begin(), in_step.end()), in_step.end());
  creds_checked_hosts_.swap(in_step);
}

// Only a complete list may drive deletions: an answer without one, or with
// a record the monitor cannot act on, fails like an error.
Result<std::vector<cloud::DBInstance>> ClusterMonitor::DescribeInstances(
    const std::string& cluster_id) {
  cloud::DescribeDBInstancesInput in;
  in.filters = std::vector<cloud::Filter>{
      {.name = "db-cluster-id", .values = {cluster_id}}};
  auto instances = svc_->DescribeDBInstances(in);
  Error err;
  if (!instances) {
    err = instances.error();
  } else if (!instances->db_instances) {
    err = Error("the answer holds no DBInstances list");
  } else {
    err = CheckInstanceRecords(*instances->db_instances);
  }
  if (err)
    return Unexpected(
        err.Wrap("Failed to describe DocumentDB cluster instances"));
  return std::move(*instances->db_instances);
}

// Registers the instances that have no host yet and deletes the hosts
// whose instance has gone. An instance still being created is not
// registered yet, but a host it already has is kept: deleting it would
// lose the host's history only for it to come back with a new id. An
// instance of another cluster, account or region is skipped: it is never
// registered nor given this cluster's credentials, and it does not keep a
// host either (a host keyed to it is not this cluster's; kept, it would be
// sent the cluster's credentials again and again).
void ClusterMonitor::ReconcileInstances(
    const std::vector<cloud::DBInstance>& instances, const HostMap& known,
    const std::string& cluster_id, const ARN& cluster_arn) {
  ++listings_;
  InstanceMap current;
  std::set<std::string_view> creating;
  std::string fresh;
  for (const cloud::DBInstance& inst : instances) {
    if (std::string why = ForeignInstance(inst, cluster_id, cluster_arn);
        !why.empty()) {
      log::Warnf("Skipping DocumentDB instance {}: {}",
                 gotext::Quote(*inst.db_instance_identifier), why);
      continue;
    }
    const std::string& key = ListedInstanceKey(*inst.db_instance_arn);
    if (inst.db_instance_status.value_or("") == "creating") {
      log::Printf("Cluster instance {} is being created",
                  EscapeControls(inst.db_instance_identifier.value_or("")));
      creating.insert(key);
      continue;
    }
    if (!known.contains(key)) {
      fresh += fmt::format("{} ({}), ",
                           inst.db_instance_identifier.value_or(""), key);
    }
    current.insert_or_assign(key, &inst);
  }
  if (log::Level() >= log::kDebug) {
    std::string list;
    for (const auto& [key, inst] : current) {
      list += fmt::format("{} ({}), ",
                          inst->db_instance_identifier.value_or(""), key);
    }
    log::Debugf("Known instances: {}", EscapeControls(TrimListEnd(list)));
  }
  if (!fresh.empty()) {
    log::Printf("New cluster instances: {}",
                EscapeControls(TrimListEnd(fresh)));
    RegisterClusterHosts(current, known);
  }
  for (const auto& [key, h] : known) {
    if (!current.contains(key) && !creating.contains(key)) {
      DeleteClusterHost(h);
    }
  }
  // Last: `current` and `creating` view the keys.
  std::erase_if(instance_keys_, [this](const auto& entry) {
    return entry.second.listing != listings_;
  });
}

// A steady cycle neither hashes nor allocates here.
const std::string& ClusterMonitor::ListedInstanceKey(const std::string& arn) {
  auto [it, added] = instance_keys_.try_emplace(arn);
  if (added) it->second.key = InstanceKey(deps_.cluster_host_id, arn);
  it->second.listing = listings_;
  return it->second.key;
}

}  // namespace ox::cluster
