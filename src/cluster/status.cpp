// The cluster's status, attributes and cloud tags, handed to the event,
// variables and tag source queues.
#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "cluster/monitor.h"
#include "cluster/text.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "log/logger.h"
#include "runtime/eventreporter.h"

namespace ox::cluster {
namespace {

// A cluster in one of these is left alone until it settles.
constexpr std::array<std::string_view, 6> kGateClosingStatuses = {
    "creating",  "deleting",         "renaming",
    "modifying", "migration-failed", "inaccessible-encryption-credentials"};

// Go's zero time, for an absent time stamp.
constexpr int64_t kZeroTimeUnix = -62135596800;

std::string timeText(const std::optional<cloud::Time>& t) {
  return t ? gotext::FormatRFC3339(*t)
           : gotext::FormatRFC3339Unix(kZeroTimeUnix);
}

std::string boolText(const std::optional<bool>& b) {
  return b.value_or(false) ? "true" : "false";
}

std::string intText(const std::optional<int64_t>& v) {
  return fmt::format("{}", v.value_or(0));
}

}  // namespace

bool ClusterMonitor::CheckClusterStatus(
    const cloud::DBCluster& cluster,
    const std::optional<cloud::DBCluster>& previous) {
  const std::string s = cluster.Status.value_or("");
  if (previous && deps_.events) {
    const std::string p = previous->Status.value_or("");
    if (p != s) {
      const std::string text =
          fmt::format("Cluster status changed from {} to {}", p, s);
      log::Printf("{}", EscapeControls(text));
      deps_.events->send(runtime::NewEvent(deps_.cluster_host_id,
                                      "DocumentDB cluster status changed",
                                      "info", text));
    }
  }
  for (std::string_view closing : kGateClosingStatuses) {
    if (s == closing) return false;
  }
  return true;
}

api::StringMap clusterVariables(const cloud::DBCluster& c) {
  api::StringMap v{
      {"docdb.BackupRetentionPeriod", intText(c.BackupRetentionPeriod)},
      {"docdb.ClusterCreateTime", timeText(c.ClusterCreateTime)},
      {"docdb.DBClusterArn", c.DBClusterArn.value_or("")},
      {"docdb.DBClusterIdentifier", c.DBClusterIdentifier.value_or("")},
      {"docdb.DBClusterParameterGroup", c.DBClusterParameterGroup.value_or("")},
      {"docdb.DBSubnetGroup", c.DBSubnetGroup.value_or("")},
      {"docdb.DbClusterResourceId", c.DbClusterResourceId.value_or("")},
      {"docdb.DeletionProtection", boolText(c.DeletionProtection)},
      {"docdb.Endpoint", c.Endpoint.value_or("")},
      {"docdb.Engine", c.Engine.value_or("")},
      {"docdb.EngineVersion", c.EngineVersion.value_or("")},
      {"docdb.HostedZoneId", c.HostedZoneId.value_or("")},
      {"docdb.LatestRestorableTime", timeText(c.LatestRestorableTime)},
      {"docdb.MasterUsername", c.MasterUsername.value_or("")},
      {"docdb.MultiAZ", boolText(c.MultiAZ)},
      {"docdb.Port", intText(c.Port)},
      {"docdb.ReaderEndpoint", c.ReaderEndpoint.value_or("")},
      {"docdb.Status", c.Status.value_or("")},
      {"docdb.StorageEncrypted", boolText(c.StorageEncrypted)},
  };
  // Members in the cloud's order; when several claim to be the writer the
  // last one wins.
  std::string members;
  for (const cloud::DBClusterMember& m :
       c.DBClusterMembers.value_or(std::vector<cloud::DBClusterMember>{})) {
    members += m.DBInstanceIdentifier.value_or("") + ", ";
    if (m.IsClusterWriter.value_or(false)) {
      v["docdb.DBClusterWriter"] = m.DBInstanceIdentifier.value_or("");
    }
  }
  v["docdb.DBClusterMembers"] = std::string(TrimListEnd(members));
  return v;
}

void ClusterMonitor::SendClusterVars(const cloud::DBCluster& cluster) {
  if (!deps_.vars) return;
  deps_.vars->send(clusterVariables(cluster));
}

void ClusterMonitor::SendClusterTags(const cloud::DBCluster& cluster) {
  if (!deps_.tags) return;
  auto listed = svc_->ListTagsForResource(
      {.ResourceName = cluster.DBClusterArn.value_or("")});
  if (!listed) {
    Report(Severity::kError,
           listed.error().Wrap("Failed to list DocumentDB cluster tags"));
    return;
  }
  api::TagsPayload payload;
  int skipped = 0;
  for (const cloud::Tag& t :
       listed->TagList.value_or(std::vector<cloud::Tag>{})) {
    api::Tag tag{.Key = t.Key.value_or(""), .Value = t.Value.value_or("")};
    const std::string text = tag.Key + "=" + tag.Value;
    if (!MatchesTagPattern(text)) {
      log::Warnf("tag {} skipped", EscapeControls(text));
      ++skipped;
      continue;
    }
    if (!payload.Additions) payload.Additions.emplace();
    payload.Additions->push_back(std::move(tag));
  }
  if (skipped > 0) log::Printf("Total tag(s) skipped: {}", skipped);
  deps_.tags->send(std::move(payload));
}

}  // namespace ox::cluster
