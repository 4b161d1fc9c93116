// The cluster monitor: the agent's main job. Once per poll interval it reads
// the cluster's ARN from the cluster host's "docdb" credentials, describes
// the cluster and its instances in the cloud and brings the monitoring
// service into line: status changes become events, the cluster's
// attributes and cloud tags go to their queues, common credentials are
// copied to the instance hosts, new instances are registered as hosts and
// hosts whose instance has gone are deleted.
//
//   cluster::HostsServiceClient hosts(client.Hosts);
//   cluster::awsDocdbResolver resolver;
//   cluster::clusterMonitor m{
//       .subs = ticker->Subscribe("MonitorDocumentDBCluster"),
//       .pollInterval = 60s, .hosts = &hosts, .events = events,
//       .vars = vars, .tags = tags_or_null, .state = state,
//       .hostID = 42, .resolver = &resolver};
//   m.MonitorCluster();  // until the tick queue closes or a final failure
//
// Failures that leave the monitor without a cluster identity (the cluster
// or parent host, the cluster host's credentials or ARN, the cloud client,
// the cluster description) end MonitorCluster; the caller then shuts the
// agent down. Every later failure is logged and tried again next cycle.
//
// Thread safety: a monitor belongs to one task; nothing in it is shared.
// It waits when one of its queues is full.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
using HostMap = std::map<std::string, api::Host>;
// Instance key -> instance, as the cloud lists them.
using InstanceMap = std::map<std::string, cloud::DBInstance>;
// MD5 of the common credential values.
using CredsDigest = std::array<unsigned char, 16>;

// The key that ties a cloud instance to its host (the host's UUID): MD5 in
// lowercase hex of "docdb/<cluster host id>/<instance ARN>".
std::string InstanceKey(uint64_t cluster_host_id,
                        const std::optional<std::string>& instance_arn);

// An ARN split by the cloud's syntax: "arn:" and at least six sections;
// the resource is everything after the fifth ":".
struct ARN {
  std::string Partition, Service, Region, AccountID, Resource;
  std::string String() const;
};
Result<ARN> ParseARN(std::string_view text);

// The digest of the common credentials of `creds`; absent for no map.
std::optional<CredsDigest> calculateCommonCredsHash(
    const std::optional<api::StringMap>& creds);

// The cluster's attributes as host variables ("docdb.Engine", ...).
api::StringMap clusterVariables(const cloud::DBCluster& cluster);

// Built by the cluster task; owned by it.
struct clusterMonitor {
  std::shared_ptr<Subscriber> subs{};
  std::chrono::nanoseconds pollInterval{};
  hostsClient* hosts = nullptr;
  std::shared_ptr<Chan<api::Event>> events{};      // may be null
  std::shared_ptr<Chan<api::StringMap>> vars{};    // may be null
  std::shared_ptr<Chan<api::TagsPayload>> tags{};  // null: cloud tags off
  std::shared_ptr<runtime::State> state{};
  uint64_t hostID = 0;
  docdbResolver* resolver = nullptr;
  std::shared_ptr<docdbService> svc{};  // made on the first cycle

  // What one cycle hands to the next. Starts empty.
  struct CycleState {
    std::optional<ARN> prevARN;
    std::optional<CredsDigest> prevDigest;
    std::optional<cloud::DBCluster> prevCluster;
    bool credsFailed = false;
    // Ids of the known hosts whose common credentials were found (or made)
    // in step since they appeared in the known-host listing. A host not
    // among them is checked once: it was registered with the values of
    // the cluster host as read at start-up, or by someone else.
    std::set<uint64_t> creds_checked_hosts;
  };

  // The hosts fetched once at set-up.
  api::Host clusterHost{};
  api::Host parentHost{};

  // Runs until the tick queue closes or a final failure.
  void MonitorCluster();

  // Set-up: the subscription's period, the cluster and parent hosts.
  // False after a final failure (logged, state Error).
  bool setUp();
  // One poll cycle; false after a final failure (logged, state Error).
  bool runCycle(CycleState& cs);

  Result<api::Host> getHost(uint64_t id);
  Result<HostMap> getClusterHosts(uint64_t id);

  void registerClusterHosts(const InstanceMap& instances, const HostMap& known,
                            const api::Host& cluster, const api::Host& parent);
  void deleteClusterHost(const api::Host& host);

  bool checkClusterStatus(const std::optional<cloud::DBCluster>& cluster,
                          const std::optional<cloud::DBCluster>& previous);
  void sendClusterVars(const std::optional<cloud::DBCluster>& cluster);
  void sendClusterTags(const cloud::DBCluster& cluster);

  Result<HostMap> checkCommonCredentials(
      const HostMap& known, const std::optional<CredsDigest>& digest);
  Error setCommonCredentials(const HostMap& update,
                             const api::StringMap& cluster_creds);
};

}  // namespace ox::cluster
