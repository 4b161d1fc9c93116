// The plan: what the agent's next poll cycle would do, found by running the
// agent's own cycle (cluster::ClusterMonitor) once over seams that let
// every read through and record every write instead of sending it.
//
//   api::Client& client = ...;         // read-only (dry-run) as well
//   cluster::HostsServiceClient hosts(client.Hosts);
//   cluster::AwsDocdbResolver resolver;
//   Plan plan = MakePlan({.hosts = &hosts, .resolver = &resolver,
//                         .cluster_host_id = 1, .cloud_tags = true});
//
// Nothing in a Plan holds a credential value: credential writes are kept
// as the names of the keys whose values differ.
//
// Thread safety: MakePlan runs on the caller's thread; it switches the
// process's log output while the cycle runs, so nothing else may log then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "cluster/services.h"

namespace ox::check {

struct PlannedRegistration {
  std::string instance{};  // the DocumentDB instance identifier
  std::string endpoint{};  // "address:port"
  std::string uuid{};      // the instance key the host would carry
  std::vector<std::string> collectors{};  // agents bound to the instance
};

struct PlannedDeletion {
  uint64_t id = 0;
  std::string name{};
  std::string uuid{};
  std::string why{};
};

struct PlannedCredentials {
  uint64_t id = 0;
  std::string name{};
  std::vector<std::string> keys{};  // names whose values differ, never values
};

struct Plan {
  // False when the cycle stopped before the gate (the reason in `error`).
  bool ran = false;
  std::string error{};
  std::string cluster_status{};
  bool gate_open = false;
  std::string gate_reason{};
  std::vector<PlannedRegistration> registrations{};
  // Known hosts sent unchanged beside the new ones (the registration
  // request always carries the cluster's whole set).
  size_t unchanged_hosts = 0;
  std::vector<PlannedDeletion> deletions{};
  std::vector<PlannedCredentials> credentials{};
  api::StringMap variables{};            // empty when none would be sent
  std::vector<std::string> tags_kept{};  // "key=value"
  std::vector<std::string> tags_skipped{};
  bool tags_on = false;
  // Warnings the cycle logged (instances skipped, failed steps).
  std::vector<std::string> warnings{};
};

struct PlanDeps {
  cluster::HostsClient* hosts = nullptr;       // reads pass, writes recorded
  cluster::DocdbResolver* resolver = nullptr;  // only read calls exist
  uint64_t cluster_host_id = 0;
  bool cloud_tags = false;
};

Plan MakePlan(const PlanDeps& deps);

}  // namespace ox::check
