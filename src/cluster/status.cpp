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
  // Each entry is made in its node: no key or value is copied on the way.
  api::StringMap v;
  auto put = [&v](std::string_view key, std::string value) {
    v.emplace_hint(v.end(), key, std::move(value));
  };
  auto text = [](const std::optional<std::string>& s) {
    return s ? *s : std::string();
  };
  put("docdb.BackupRetentionPeriod", intText(c.BackupRetentionPeriod));
  put("docdb.ClusterCreateTime", timeText(c.ClusterCreateTime));
  put("docdb.DBClusterArn", text(c.DBClusterArn));
  put("docdb.DBClusterIdentifier", text(c.DBClusterIdentifier));
  put("docdb.DBClusterParameterGroup", text(c.DBClusterParameterGroup));
  put("docdb.DBSubnetGroup", text(c.DBSubnetGroup));
  put("docdb.DbClusterResourceId", text(c.DbClusterResourceId));
  put("docdb.DeletionProtection", boolText(c.DeletionProtection));
  put("docdb.Endpoint", text(c.Endpoint));
  put("docdb.Engine", text(c.Engine));
  put("docdb.EngineVersion", text(c.EngineVersion));
  put("docdb.HostedZoneId", text(c.HostedZoneId));
  put("docdb.LatestRestorableTime", timeText(c.LatestRestorableTime));
  put("docdb.MasterUsername", text(c.MasterUsername));
  put("docdb.MultiAZ", boolText(c.MultiAZ));
  put("docdb.Port", intText(c.Port));
  put("docdb.ReaderEndpoint", text(c.ReaderEndpoint));
  put("docdb.Status", text(c.Status));
  put("docdb.StorageEncrypted", boolText(c.StorageEncrypted));
  // Members in the cloud's order; when several claim to be the writer the
  // last one wins.
  std::string members;
  const cloud::DBClusterMember* writer = nullptr;
  if (c.DBClusterMembers) {
    for (const cloud::DBClusterMember& m : *c.DBClusterMembers) {
      if (m.DBInstanceIdentifier) members += *m.DBInstanceIdentifier;
      members += ", ";
      if (m.IsClusterWriter.value_or(false)) writer = &m;
    }
  }
  if (writer != nullptr) {
    v["docdb.DBClusterWriter"] = text(writer->DBInstanceIdentifier);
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
  if (!listed->TagList) listed->TagList.emplace();
  for (cloud::Tag& t : *listed->TagList) {
    api::Tag tag{.Key = std::move(t.Key).value_or(""),
                 .Value = std::move(t.Value).value_or("")};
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
