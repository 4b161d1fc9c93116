#include "cluster/monitor.h"

#include <fmt/format.h>

#include <utility>

#include "cluster/text.h"
#include "core/gotext.h"
#include "core/ident.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::cluster {

std::string InstanceKey(uint64_t cluster_host_id,
                        const std::optional<std::string>& instance_arn) {
  return Md5Hex(
      fmt::format("docdb/{}/{}", cluster_host_id, instance_arn.value_or("")));
}

std::string ARN::String() const {
  return fmt::format("arn:{}:{}:{}:{}:{}", Partition, Service, Region,
                     AccountID, Resource);
}

Result<ARN> ParseARN(std::string_view text) {
  constexpr std::string_view kPrefix = "arn:";
  if (!text.starts_with(kPrefix)) {
    return Unexpected(Error("arn: invalid prefix"));
  }
  // Five separators make six sections; the last one keeps any further ":".
  std::string_view parts[6];
  std::string_view rest = text;
  for (int i = 0; i < 5; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return Unexpected(Error("arn: not enough sections"));
    }
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[5] = rest;
  return ARN{.Partition = std::string(parts[1]),
             .Service = std::string(parts[2]),
             .Region = std::string(parts[3]),
             .AccountID = std::string(parts[4]),
             .Resource = std::string(parts[5])};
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
        {"DBInstanceIdentifier", &inst.DBInstanceIdentifier},
        {"DBInstanceArn", &inst.DBInstanceArn},
        {"DBInstanceStatus", &inst.DBInstanceStatus},
        {"DBClusterIdentifier", &inst.DBClusterIdentifier}};
    for (const auto& [name, value] : needed) {
      if (!*value || (*value)->empty()) {
        return Errorf("instance record {} has no {}", i + 1, name);
      }
    }
    if (auto arn = ParseARN(*inst.DBInstanceArn); !arn) {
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
  if (*inst.DBClusterIdentifier != cluster_id) {
    return fmt::format("it belongs to cluster {}, not {}",
                       gotext::Quote(*inst.DBClusterIdentifier),
                       gotext::Quote(cluster_id));
  }
  const ARN arn = *ParseARN(*inst.DBInstanceArn);
  if (arn.AccountID != cluster_arn.AccountID ||
      arn.Region != cluster_arn.Region) {
    return fmt::format("its ARN {} is not in account {} and region {}",
                       gotext::Quote(*inst.DBInstanceArn),
                       cluster_arn.AccountID, cluster_arn.Region);
  }
  return "";
}

}  // namespace

Result<api::Host> clusterMonitor::getHost(uint64_t id) {
  auto reply = hosts->List({{{"host", id}, {"nest", ""}, {"noCache", "true"}}});
  if (reply.err) return Unexpected(reply.err);
  if (reply.value.size() != 1) {
    return Unexpected(Errorf("unexpected response retrieving host {}", id));
  }
  return std::move(reply.value.front());
}

Result<HostMap> clusterMonitor::getClusterHosts(uint64_t id) {
  auto reply = hosts->List({{{"host", fmt::format("(^{} and not {})", id, id)},
                             {"nest", ""},
                             {"noCache", "true"}}});
  if (reply.err) return Unexpected(reply.err);
  HostMap known;
  for (api::Host& h : reply.value) {
    if (h.Status != 0 || h.Deleted > 0) continue;
    if (h.Type != "docdb") {
      log::Warnf("Unexpected host type {} for host {}({})",
                 EscapeControls(h.Type), EscapeControls(h.Name),
                 EscapeControls(h.UUID));
      continue;
    }
    std::string key = h.UUID;
    known.insert_or_assign(std::move(key), std::move(h));
  }
  return known;
}

bool clusterMonitor::setUp() {
  // Whole ticks; a period below one pauses the subscription.
  subs->SetPeriod(
      std::chrono::duration_cast<std::chrono::seconds>(pollInterval).count(),
      -1);
  auto cluster = getHost(hostID);
  if (!cluster) {
    state->Error("");
    log::Warnf("Failed to fetch the cluster host {}: {}", hostID,
               cluster.error());
    return false;
  }
  auto parent = getHost(cluster->Parent);
  if (!parent) {
    state->Error("");
    log::Warnf("Failed to fetch the parent host {}: {}", cluster->Parent,
               parent.error());
    return false;
  }
  clusterHost = std::move(*cluster);
  parentHost = std::move(*parent);
  return true;
}

void clusterMonitor::MonitorCluster() {
  if (!setUp()) return;
  auto ticks = subs->C();
  CycleState cs;
  while (ticks->recv()) {
    if (!runCycle(cs)) return;
  }
}

bool clusterMonitor::runCycle(CycleState& cs) {
  auto fail = [this](std::string message) {
    state->Error("");
    log::Warnf("{}", message);
    return false;
  };

  // 1-4: the cluster's identity, from the cluster host's credentials.
  auto creds = hosts->GetCredentials(hostID, kCredentialType);
  if (creds.err || !creds.value) {
    return fail(fmt::format(
        "Failed to fetch credentials for DocumentDB cluster host {}: {}",
        hostID, creds.err));
  }
  const api::StringMap& clusterCreds = *creds.value;
  auto arnEntry = clusterCreds.find("arn");
  if (arnEntry == clusterCreds.end() || arnEntry->second.empty()) {
    return fail("DocumentDB cluster ARN is empty");
  }
  auto arn = ParseARN(arnEntry->second);
  if (!arn) {
    return fail(
        fmt::format("Failed to parse DocumentDB cluster ARN: {}", arn.error()));
  }
  const std::string arnText = arn->String();
  log::Debugf("DocumentDB cluster ARN: {}", EscapeControls(arnText));

  // 5: has the cluster host's common credentials changed since last time?
  const std::optional<CredsDigest> digest =
      calculateCommonCredsHash(creds.value);
  const bool credsChanged = cs.prevDigest && digest != cs.prevDigest;

  // Whatever way the cycle ends from here on (bar a final failure), this
  // cycle's ARN is the next one's reference. The digest moves on only in a
  // cycle that got as far as the credentials step: a change first seen in a
  // cycle stopped earlier must still be examined later.
  bool reachedCredentials = false;
  auto finish = [&] {
    cs.prevARN = *arn;
    if (reachedCredentials) cs.prevDigest = digest;
    return true;
  };

  // 6: a cloud client for the ARN's region, remade when the region moves.
  if (!svc || !cs.prevARN || cs.prevARN->Region != arn->Region) {
    auto made = resolver->Resolve(arn->Region);
    svc = made ? *made : nullptr;
    if (!made) {
      return fail(
          fmt::format("Failed to create AWS session: {}", made.error()));
    }
  }

  // 7: the cluster.
  cloud::DescribeDBClustersInput clusterIn;
  clusterIn.DBClusterIdentifier = arnText;
  auto described = svc->DescribeDBClusters(clusterIn);
  if (!described) {
    return fail(fmt::format("Failed to describe DocumentDB cluster: {}",
                            described.error()));
  }
  // An answer without its list says nothing about the cluster; one whose
  // record lacks the identifier would have the instances looked up under
  // an empty name, and an empty list deletes every instance host.
  if (!described->DBClusters) {
    return fail(
        "Failed to describe DocumentDB cluster: the answer holds no "
        "DBClusters list");
  }
  const size_t clusterCount = described->DBClusters->size();
  if (clusterCount != 1) {
    return fail(fmt::format(
        "Describing DocumentDB cluster with ARN {} produced {} records, "
        "expected 1",
        EscapeControls(arnText), clusterCount));
  }
  const cloud::DBCluster cluster = std::move(described->DBClusters->front());
  if (cluster.DBClusterIdentifier.value_or("").empty()) {
    return fail(
        "Failed to describe DocumentDB cluster: the cluster record has no "
        "DBClusterIdentifier");
  }
  const std::string& cluster_id = *cluster.DBClusterIdentifier;

  // 8: a cluster that is changing is left alone until it settles.
  const bool open = checkClusterStatus(cluster, cs.prevCluster);
  cs.prevCluster = cluster;
  if (!open) return finish();

  // 9: attributes and cloud tags.
  sendClusterVars(cluster);
  sendClusterTags(cluster);

  // 10-11: the instance hosts the service knows.
  auto known = getClusterHosts(hostID);
  if (!known) {
    state->Error("");
    log::Warnf("Failed to fetch hosts for cluster {}: {}", hostID,
               known.error());
    return finish();
  }
  if (log::Level() >= log::kDebug) {
    std::string list;
    for (const auto& [key, h] : *known) {
      list += fmt::format("{} ({}), ", h.Name, h.UUID);
    }
    log::Debugf("Known cluster hosts: {}", EscapeControls(TrimListEnd(list)));
  }

  // 12: common credentials. Every known host is checked in the first
  // cycle, after the cluster host's values changed and after a failed
  // check or update; otherwise only the hosts that are listed for the
  // first time are, once each. A registration that fails or is muted
  // (dry-run) lists no new host, so it costs no reads.
  reachedCredentials = true;
  const bool check_all =
      !known->empty() && (!cs.prevDigest || credsChanged || cs.credsFailed);
  HostMap to_check;
  std::set<uint64_t> in_step;
  for (const auto& [key, h] : *known) {
    if (!check_all && cs.creds_checked_hosts.contains(h.ID)) {
      in_step.insert(h.ID);
    } else {
      to_check.emplace(key, h);
    }
  }
  if (!to_check.empty()) {
    auto outOfStep = checkCommonCredentials(to_check, digest);
    Error err = outOfStep ? setCommonCredentials(*outOfStep, clusterCreds)
                          : outOfStep.error();
    // A failed check of newcomers only is retried for them alone.
    if (check_all) cs.credsFailed = static_cast<bool>(err);
    if (err) {
      state->Warn("");
    } else {
      for (const auto& [key, h] : to_check) in_step.insert(h.ID);
    }
  }
  cs.creds_checked_hosts = std::move(in_step);

  // 13: the instances.
  cloud::DescribeDBInstancesInput instIn;
  instIn.Filters = std::vector<cloud::Filter>{
      {.Name = "db-cluster-id", .Values = {cluster_id}}};
  auto instances = svc->DescribeDBInstances(instIn);
  // Only a complete list may drive deletions: an answer without one, or
  // with a record the monitor cannot act on, fails like an error.
  Error describe_err;
  if (!instances) {
    describe_err = instances.error();
  } else if (!instances->DBInstances) {
    describe_err = Error("the answer holds no DBInstances list");
  } else {
    describe_err = CheckInstanceRecords(*instances->DBInstances);
  }
  if (describe_err) {
    state->Error("");
    log::Warnf("Failed to describe DocumentDB cluster instances: {}",
               describe_err);
    return finish();
  }

  // 14-15: which instances are new. An instance still being created is not
  // registered yet, but a host it already has is kept: deleting it would
  // lose the host's history only for it to come back with a new id.
  // An instance of another cluster, account or region is skipped: it is
  // never registered nor given this cluster's credentials, and it does not
  // keep a host either (a host keyed to it is not this cluster's; kept, it
  // would be sent the cluster's credentials again and again).
  InstanceMap current;
  std::set<std::string> creating;
  std::string fresh;
  for (cloud::DBInstance& inst : *instances->DBInstances) {
    if (std::string why = ForeignInstance(inst, cluster_id, *arn);
        !why.empty()) {
      log::Warnf("Skipping DocumentDB instance {}: {}",
                 gotext::Quote(*inst.DBInstanceIdentifier), why);
      continue;
    }
    std::string key = InstanceKey(hostID, inst.DBInstanceArn);
    if (inst.DBInstanceStatus.value_or("") == "creating") {
      log::Printf("Cluster instance {} is being created",
                  EscapeControls(inst.DBInstanceIdentifier.value_or("")));
      creating.insert(std::move(key));
      continue;
    }
    if (!known->contains(key)) {
      fresh +=
          fmt::format("{} ({}), ", inst.DBInstanceIdentifier.value_or(""), key);
    }
    current.insert_or_assign(std::move(key), std::move(inst));
  }
  if (log::Level() >= log::kDebug) {
    std::string list;
    for (const auto& [key, inst] : current) {
      list +=
          fmt::format("{} ({}), ", inst.DBInstanceIdentifier.value_or(""), key);
    }
    log::Debugf("Known instances: {}", EscapeControls(TrimListEnd(list)));
  }

  // 16-17: register the new, delete the vanished.
  if (!fresh.empty()) {
    log::Printf("New cluster instances: {}",
                EscapeControls(TrimListEnd(fresh)));
    registerClusterHosts(current, *known, clusterHost, parentHost);
  }
  for (const auto& [key, h] : *known) {
    if (!current.contains(key) && !creating.contains(key)) {
      deleteClusterHost(h);
    }
  }

  state->Ok();
  return finish();
}

}  // namespace ox::cluster
