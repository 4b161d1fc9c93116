// Registration of instance hosts and deletion of hosts whose instance has
// gone.
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cluster/monitor.h"
#include "core/ident.h"
#include "core/strings.h"
#include "log/logger.h"
#include "runtime/eventreporter.h"

namespace ox::cluster {
namespace {

constexpr std::string_view kRegistrationEvent = "Host Registration";

// The host and agents of an instance the service does not know yet: a
// sibling of the cluster host with both collectors bound to the instance's
// address, and the cluster host's common credentials.
api::HostAgents newInstanceEntry(const std::string& key,
                                 const cloud::DBInstance& inst,
                                 const api::Host& cluster,
                                 const api::Host& parent) {
  const cloud::Endpoint& ep = *inst.Endpoint;
  const std::string address = ep.Address.value_or("");
  const std::string port = fmt::format("{}", ep.Port.value_or(0));
  const std::string binding = address + ":" + port;

  api::HostAgents entry;
  api::Host& h = entry.Host;
  h.UUID = key;
  h.Parent = cluster.Parent;
  h.Cluster = cluster.ID;
  h.Name = inst.DBInstanceIdentifier.value_or("");
  h.Type = "docdb";
  h.Description = "DocumentDB instance listening on " + binding;
  h.Os = parent.Os;
  h.Arch = parent.Arch;
  h.Options = {{"query-capture", "sniff"}};
  h.Credentials = {{"host", address}, {"port", port}};
  for (std::string_view name : kCommonCredentialNames) {
    if (auto it = cluster.Credentials.find(std::string(name));
        it != cluster.Credentials.end()) {
      h.Credentials.insert_or_assign(it->first, it->second);
    }
  }
  entry.Agents = std::vector<api::Agent>{
      {.Agent = "ox-docdb-query", .Config = {{"binding", binding}}},
      {.Agent = "ox-docdb-metrics", .Config = {{"binding", binding}}}};
  return entry;
}

// Every current instance goes into one request, known ones unchanged, so
// the service always sees the cluster's complete set of instance hosts.
api::HostAgentsRequest RegistrationRequest(const InstanceMap& instances,
                                           const HostMap& known,
                                           const api::Host& cluster,
                                           const api::Host& parent) {
  api::HostAgentsRequest req;
  req.Parent = cluster.Parent;
  req.Data.emplace();
  for (const auto& [key, inst] : instances) {
    if (auto it = known.find(key); it != known.end()) {
      req.Data->push_back({.Host = it->second});
      continue;
    }
    if (!inst.Endpoint) {
      log::Warnf("DocumentDB instance {} endpoint is unknown",
                 EscapeControls(inst.DBInstanceIdentifier.value_or("")));
      continue;
    }
    req.Data->push_back(newInstanceEntry(key, inst, cluster, parent));
  }
  return req;
}

// How many of the `sent` entries the service's answer registered as they
// were sent; every other entry is logged with what went wrong.
size_t CountRegistered(const std::vector<api::HostAgents>& sent,
                       const api::HostAgentsResponse& answer,
                       const HostMap& known) {
  const size_t n = sent.size();
  const auto& data = answer.Data;
  const auto& results = answer.Results;
  const size_t dataLen = data ? data->size() : 0;
  const size_t resultLen = results ? results->size() : 0;
  if (dataLen != n || resultLen != n) {
    log::Warnf(
        "Registration of {} host(s) returned {} data and {} result "
        "item(s)",
        n, dataLen, resultLen);
  }
  const size_t matched = std::min({n, dataLen, resultLen});
  size_t ok = 0;
  for (size_t i = 0; i < matched; ++i) {
    const api::Host& want = sent[i].Host;
    const api::Host& got = (*data)[i].Host;
    const api::Result& res = (*results)[i];
    if (res.StatusCode != 200) {
      const std::string why =
          res.Description.empty()
              ? fmt::format("HTTP Status Code: {}", res.StatusCode)
              : res.Description;
      log::Warnf("Error registering host {}: {}", want.UUID,
                 EscapeControls(why));
      continue;
    }
    if (got.UUID != want.UUID || got.Type != want.Type) {
      log::Warnf(
          "Attempt to register {} host {} returned {} host {} (index "
          "{})",
          want.Type, want.UUID, EscapeControls(got.Type),
          EscapeControls(got.UUID), i);
      continue;
    }
    ++ok;
    if (known.contains(want.UUID)) {
      log::Printf("Host {} already known with id {}", want.UUID, got.ID);
    } else {
      log::Printf("Host {} registered successfully with id {}", want.UUID,
                  got.ID);
    }
  }
  return ok;
}

}  // namespace

void ClusterMonitor::RegisterClusterHosts(const InstanceMap& instances,
                                          const HostMap& known) {
  const api::HostAgentsRequest req =
      RegistrationRequest(instances, known, cluster_host_, parent_host_);
  const size_t n = req.Data->size();
  auto reply = deps_.hosts->RegisterMultiple(req);
  if (reply.err) {
    const int status = reply.response ? reply.response->status_code : 0;
    // A slow or overloaded service: the instances are still new next
    // cycle, so they are tried again without raising an alarm.
    const bool transient =
        IsTimeout(reply.err) || (status >= 500 && status <= 599);
    Report(transient ? Severity::kWarn : Severity::kError,
           reply.err.Wrap("Error in host registration"));
    if (!transient && deps_.events) {
      deps_.events->send(runtime::NewEvent(deps_.cluster_host_id,
                                           kRegistrationEvent, "warn",
                                           reply.err.message()));
    }
    return;
  }
  const size_t ok = CountRegistered(*req.Data, reply.value, known);
  if (ok < n) {
    const Error err =
        Errorf("Registration failed for {} out of {} host(s)", n - ok, n);
    Report(Severity::kError, err);
    if (deps_.events) {
      deps_.events->send(runtime::NewEvent(deps_.cluster_host_id,
                                           kRegistrationEvent, "warn",
                                           err.message()));
    }
  } else {
    log::Printf("Registration successful for {} host(s)", n);
  }
}

void ClusterMonitor::DeleteClusterHost(const api::Host& host) {
  auto reply = deps_.hosts->Delete(host.ID);
  if (reply.err) {
    Report(Severity::kWarn, Errorf("Error deleting host id {} {}({}): {}",
                                   host.ID, EscapeControls(host.Name),
                                   EscapeControls(host.UUID), reply.err));
    return;
  }
  log::Printf("Deleted host id {} {}({})", host.ID, EscapeControls(host.Name),
              EscapeControls(host.UUID));
}

}  // namespace ox::cluster
