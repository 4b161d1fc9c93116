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
#include "runtime/event_reporter.h"

namespace ox::cluster {
namespace {

// A cluster in one of these is left alone until it settles.
constexpr std::array<std::string_view, 6> kGateClosingStatuses = {
    "creating",  "deleting",         "renaming",
    "modifying", "migration-failed", "inaccessible-encryption-credentials"};

// Go's zero time, for an absent time stamp.
constexpr int64_t kZeroTimeUnix = -62135596800;

// A present time is written in RFC 3339 form; an absent one becomes 0001-01-01T00:00:00Z, so the
// variable has a value either way.
std::string TimeText(const std::optional<cloud::Time>& t) {
  if (t) return gotext::FormatRFC3339(*t);
  // The same text every time: formatted once.
  static const std::string kZeroTimeText =
      gotext::FormatRFC3339Unix(kZeroTimeUnix);
  return kZeroTimeText;
}

// An absent flag reads as "false", the same as one the cloud sent as false.
std::string BoolText(const std::optional<bool>& b) {
  return b.value_or(false) ? "true" : "false";
}

std::string IntText(const std::optional<int64_t>& v) {
  return fmt::format("{}", v.value_or(0));
}

}  // namespace

// Returns false for the statuses that close the gate and true for any other, including an absent
// status, which is compared as empty text. The change event is sent before the gate is judged, so
// a move from "available" to "deleting" is reported even though the result is false.
bool ClusterMonitor::CheckClusterStatus(
    const cloud::DBCluster& cluster,
    const std::optional<std::string>& previous_status) {
  const std::string s = cluster.status.value_or("");
  // With no earlier status there is nothing to compare, so no event is sent.
  if (previous_status && deps_.events) {
    const std::string& p = *previous_status;
    if (p != s) {
      const std::string text =
          fmt::format("Cluster status changed from {} to {}", p, s);
      // Only the log line is escaped; the event carries the text as built.
      log::Printf("{}", EscapeControls(text));
      deps_.events->Send(runtime::NewEvent(deps_.cluster_host_id,
                                           "DocumentDB cluster status changed",
                                           "info", text));
    }
  }
  for (std::string_view closing : kGateClosingStatuses) {
    if (s == closing) return false;
  }
  return true;
}

// Gives 20 entries, or 21 when a member is marked as writer. Absent fields keep their key and take
// a zero form: "", "0", "false" or the zero time.
api::StringMap ClusterVariables(const cloud::DBCluster& c) {
  // Each entry is made in its node: no key or value is copied on the way.
  api::StringMap v;
  // The hint is the end of the map, so the calls below go in ascending byte order ("DBSubnetGroup"
  // before "DbClusterResourceId", as 'B' sorts before 'b'). Put a new key in its sorted place. A
  // key that is already there would keep its old value.
  auto put = [&v](std::string_view key, std::string value) {
    v.emplace_hint(v.end(), key, std::move(value));
  };
  auto text = [](const std::optional<std::string>& s) {
    return s ? *s : std::string();
  };
  put("docdb.BackupRetentionPeriod", IntText(c.backup_retention_period));
  put("docdb.ClusterCreateTime", TimeText(c.cluster_create_time));
  put("docdb.DBClusterArn", text(c.db_cluster_arn));
  put("docdb.DBClusterIdentifier", text(c.db_cluster_identifier));
  put("docdb.DBClusterParameterGroup", text(c.db_cluster_parameter_group));
  put("docdb.DBSubnetGroup", text(c.db_subnet_group));
  put("docdb.DbClusterResourceId", text(c.db_cluster_resource_id));
  put("docdb.DeletionProtection", BoolText(c.deletion_protection));
  put("docdb.Endpoint", text(c.endpoint));
  put("docdb.Engine", text(c.engine));
  put("docdb.EngineVersion", text(c.engine_version));
  put("docdb.HostedZoneId", text(c.hosted_zone_id));
  put("docdb.LatestRestorableTime", TimeText(c.latest_restorable_time));
  put("docdb.MasterUsername", text(c.master_username));
  put("docdb.MultiAZ", BoolText(c.multi_az));
  put("docdb.Port", IntText(c.port));
  put("docdb.ReaderEndpoint", text(c.reader_endpoint));
  put("docdb.Status", text(c.status));
  put("docdb.StorageEncrypted", BoolText(c.storage_encrypted));
  // Members in the cloud's order; when several claim to be the writer the
  // last one wins.
  std::string members;
  // Points into `c`, which stays unchanged while this runs.
  const cloud::DBClusterMember* writer = nullptr;
  if (c.db_cluster_members) {
    for (const cloud::DBClusterMember& m : *c.db_cluster_members) {
      // A member without an identifier still adds its separator, so "a", none, "c" builds "a, , c,
      // ".
      if (m.db_instance_identifier) members += *m.db_instance_identifier;
      members += ", ";
      if (m.is_cluster_writer.value_or(false)) writer = &m;
    }
  }
  // Without a writer the key is left out; a writer that has no identifier gives an empty value.
  if (writer != nullptr) {
    v["docdb.DBClusterWriter"] = text(writer->db_instance_identifier);
  }
  // Trimming turns "a, b, " into "a, b". It strips every trailing comma and blank, so nameless
  // members at the end leave no trace. The result is a view into `members`, hence the copy.
  v["docdb.DBClusterMembers"] = std::string(TrimListEnd(members));
  return v;
}

void ClusterMonitor::SendClusterVars(const cloud::DBCluster& cluster) {
  if (!deps_.vars) return;
  deps_.vars->Send(ClusterVariables(cluster));
}

// `svc_` is used without a check, so it must be set before this is called. The queue is checked
// first, which saves the cloud request when nobody would receive the tags.
void ClusterMonitor::SendClusterTags(const cloud::DBCluster& cluster) {
  if (!deps_.tags) return;
  auto listed = svc_->ListTagsForResource(
      {.resource_name = cluster.db_cluster_arn.value_or("")});
  // On failure nothing is queued, which differs from a cluster without tags: that one sends a
  // payload with no additions.
  if (!listed) {
    Report(Severity::kError,
           listed.error().Wrap("Failed to list DocumentDB cluster tags"));
    return;
  }
  api::TagsPayload payload;
  int skipped = 0;
  if (!listed->tag_list) listed->tag_list.emplace();
  for (cloud::Tag& t : *listed->tag_list) {
    api::Tag tag{.key = std::move(t.key).value_or(""),
                 .value = std::move(t.value).value_or("")};
    // The "=" is added even for an empty value, so a tag "team" without a value becomes "team="
    // and fails the pattern, which needs a character after "=".
    const std::string text = tag.key + "=" + tag.value;
    if (!MatchesTagPattern(text)) {
      log::Warnf("tag {} skipped", EscapeControls(text));
      ++skipped;
      continue;
    }
    // Created at the first tag that passes, so `additions` stays absent, not empty, when none
    // does.
    if (!payload.additions) payload.additions.emplace();
    payload.additions->push_back(std::move(tag));
  }
  if (skipped > 0) log::Printf("Total tag(s) skipped: {}", skipped);
  deps_.tags->Send(std::move(payload));
}

}  // namespace ox::cluster
