// The cluster monitor: the agent's main job. Once per poll interval it reads
// the cluster's ARN from the cluster host's "docdb" credentials, describes
// the cluster and its instances in the cloud and brings the monitoring
// service into line: status changes become events, the cluster's
// attributes and cloud tags go to their queues, common credentials are
// copied to the instance hosts, new instances are registered as hosts and
// hosts whose instance has gone are deleted.
//
//   cluster::HostsServiceClient hosts(client.Hosts);
//   cluster::AwsDocdbResolver resolver;
//   cluster::ClusterMonitor m({
//       .ticks = ticker->Subscribe("MonitorDocumentDBCluster"),
//       .poll_interval = 60s, .hosts = &hosts, .resolver = &resolver,
//       .events = events, .vars = vars, .tags = tags_or_null,
//       .state = state, .cluster_host_id = 42});
//   m.Run();  // until the tick queue closes or a final failure
//
// Failures that leave the monitor without a cluster identity (the cluster
// or parent host, the cluster host's credentials or ARN, the cloud client,
// the cluster description) end Run; the caller then shuts the
// agent down. Every later failure is logged and tried again next cycle.
//
// Thread safety: a monitor belongs to one task; nothing in it is shared.
// It waits when one of its queues is full.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "cloud/docdb.h"
#include "cluster/services.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/ticker.h"
#include "runtime/state.h"

namespace ox::cluster {

// The credential type of every credential the monitor reads and writes.
inline constexpr std::string_view kCredentialType = "docdb";
// The credentials every instance host shares with the cluster host, in the
// order their values feed the digest.
inline constexpr std::array<std::string_view, 4> kCommonCredentialNames = {
    "user", "pass", "sslEnabled", "sslKey"};

// Instance key -> host, as the service lists them.
using HostMap = std::map<std::string, api::Host, std::less<>>;
// Instance key -> instance, as the cloud lists them: views of the cycle's
// listing and of the keys the monitor keeps for it.
using InstanceMap = std::map<std::string_view, const cloud::DBInstance*>;
// MD5 of the common credential values.
using CredsDigest = std::array<unsigned char, 16>;

// The key that ties a cloud instance to its host (the host's UUID): MD5 in
// lowercase hex of "docdb/<cluster host id>/<instance ARN>".
std::string InstanceKey(uint64_t cluster_host_id,
                        const std::optional<std::string>& instance_arn);

// An ARN split by the cloud's syntax: "arn:" and at least six sections;
// the resource is everything after the fifth ":".
struct ARN {
  std::string partition, service, region, account_id, resource;
  std::string String() const;
};
Result<ARN> ParseARN(std::string_view text);

// The digest of the common credentials of `creds`; absent for no map.
std::optional<CredsDigest> CalculateCommonCredsHash(
    const std::optional<api::StringMap>& creds);

// The cluster's attributes as host variables ("docdb.Engine", ...).
api::StringMap ClusterVariables(const cloud::DBCluster& cluster);

// What a monitor works with; every pointer must outlive the monitor. The
// agent's cluster task, the tests and the benchmark all build a monitor
// from this one struct.
struct MonitorDeps {
  std::shared_ptr<Subscriber> ticks{};  // the task's ticker subscription
  std::chrono::nanoseconds poll_interval{};
  HostsClient* hosts = nullptr;
  DocdbResolver* resolver = nullptr;
  std::shared_ptr<Chan<api::Event>> events{};      // may be null
  std::shared_ptr<Chan<api::StringMap>> vars{};    // may be null
  std::shared_ptr<Chan<api::TagsPayload>> tags{};  // null: cloud tags off
  std::shared_ptr<runtime::State> state{};         // the task's health state
  uint64_t cluster_host_id = 0;
};

class ClusterMonitor {
 public:
  explicit ClusterMonitor(MonitorDeps deps);

  // Sets up, then runs a cycle on every tick until the tick queue closes or
  // a final failure.
  void Run();

  // One poll cycle, after the set-up when it has not been done yet. False
  // after a final failure (logged, health state Error).
  bool RunCycle();

 private:
  // How bad a failure is for the task's health.
  enum class Severity { kWarn, kError };

  // The cluster's identity as the cluster host's credentials give it.
  struct Identity {
    api::StringMap creds;
    ARN arn;
    std::string arn_text;
    std::optional<CredsDigest> digest;  // of the common credentials
  };

  // Logs `err` as a warning and reports `severity` to the health state.
  // The health text stays empty: the check-in carries the state alone, and
  // an error text could hold what the service or the cloud answered.
  void Report(Severity severity, const Error& err);

  // The period of the subscription, the cluster and parent hosts.
  Error SetUp();

  // The steps of a cycle, in their order.
  Result<Identity> ReadIdentity();
  Error ConnectToRegion(const ARN& arn);
  Result<cloud::DBCluster> DescribeCluster(const std::string& arn_text);
  bool PassStatusGate(const cloud::DBCluster& cluster);
  void PublishAttributesAndTags(const cloud::DBCluster& cluster);
  Result<HostMap> ListKnownHosts();
  void BringCredentialsIntoStep(const HostMap& known, const Identity& identity);
  Result<std::vector<cloud::DBInstance>> DescribeInstances(
      const std::string& cluster_id);
  void ReconcileInstances(const std::vector<cloud::DBInstance>& instances,
                          const HostMap& known, const std::string& cluster_id,
                          const ARN& cluster_arn);
  // The key of the instance with ARN `arn`, marked as listed in the
  // current reconciliation.
  const std::string& ListedInstanceKey(const std::string& arn);

  Result<api::Host> GetHost(uint64_t id);
  Result<HostMap> GetClusterHosts(uint64_t id);

  void RegisterClusterHosts(const InstanceMap& instances, const HostMap& known);
  void DeleteClusterHost(const api::Host& host);

  bool CheckClusterStatus(const cloud::DBCluster& cluster,
                          const std::optional<std::string>& previous_status);
  void SendClusterVars(const cloud::DBCluster& cluster);
  void SendClusterTags(const cloud::DBCluster& cluster);

  std::optional<CredsDigest> CommonCredsDigest(const api::StringMap& creds);
  Result<HostMap> CheckCommonCredentials(
      const HostMap& known, const std::optional<CredsDigest>& digest);
  Error SetCommonCredentials(const HostMap& update,
                             const api::StringMap& cluster_creds);

  const MonitorDeps deps_;
  std::shared_ptr<DocdbService> svc_{};  // made on the first cycle
  bool set_up_ = false;
  // The hosts fetched once at set-up.
  api::Host cluster_host_{};
  api::Host parent_host_{};

  // What one cycle hands to the next. Starts empty.
  std::optional<ARN> prev_arn_;
  std::optional<CredsDigest> prev_digest_;
  // The last described cluster's status, "" when it had none: all that
  // is compared of it.
  std::optional<std::string> prev_status_;
  bool creds_failed_ = false;
  // Ids of the known hosts whose common credentials were found (or made)
  // in step since they appeared in the known-host listing. A host not
  // among them is checked once: it was registered with the values of
  // the cluster host as read at start-up, or by someone else.
  // Sorted, without repeats.
  std::vector<uint64_t> creds_checked_hosts_;
  std::vector<uint64_t> creds_scratch_;  // the next cycle's, built in place
  // The key of each instance the last listing held, by ARN (an MD5 that
  // would otherwise be made again every cycle), with the reconciliation
  // that listed it last; one no longer listed drops out at the end of a
  // reconciliation.
  struct ListedKey {
    std::string key;
    uint64_t listing = 0;
  };
  std::map<std::string, ListedKey, std::less<>> instance_keys_;
  uint64_t listings_ = 0;  // reconciliations so far
  // The common credential values of the cluster host the last digest was
  // made from, so that an unchanged set (nearly every cycle) is compared
  // rather than hashed again. In memory only, like the credentials read
  // every cycle.
  api::StringMap digested_creds_;
  std::optional<CredsDigest> digest_;
  // The known-host listing's query, for the cluster host it was made for.
  std::vector<api::Params> cluster_hosts_query_;
  uint64_t cluster_hosts_query_id_ = 0;
};

}  // namespace ox::cluster
