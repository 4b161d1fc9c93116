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
#include "runtime/event_reporter.h"

namespace ox::cluster {
namespace {

// Sends the current instances to the host service in one registration request, judges the answer
// entry by entry, and deletes single hosts by id. RegisterClusterHosts takes the request from
// RegistrationRequest and, once the call succeeds, passes the sent entries and the reply to
// CountRegistered, which pairs them by position. A failed call is reported as a whole; a partly
// good answer is reported as a number of failed hosts. Neither member function returns a result,
// so the outcome shows only in Report, the log and, for registration, the events.
constexpr std::string_view kRegistrationEvent = "Host Registration";

// The host and agents of an instance the service does not know yet: a
// sibling of the cluster host with both collectors bound to the instance's
// address, and the cluster host's common credentials.
api::HostAgents NewInstanceEntry(std::string_view key,
                                 const cloud::DBInstance& inst,
                                 const api::Host& cluster,
                                 const api::Host& parent) {
  // The endpoint must be set; RegistrationRequest skips new instances without one before calling.
  const cloud::Endpoint& ep = *inst.endpoint;
  // A missing address or port does not drop the entry: without a port, the binding for address
  // "db1" becomes "db1:0".
  const std::string address = ep.address.value_or("");
  const std::string port = fmt::format("{}", ep.port.value_or(0));
  const std::string binding = address + ":" + port;

  api::HostAgents entry;
  api::Host& h = entry.host;
  h.uuid = key;
  h.parent = cluster.parent;
  h.cluster = cluster.id;
  h.name = inst.db_instance_identifier.value_or("");
  h.type = "docdb";
  h.description = "DocumentDB instance listening on " + binding;
  h.os = parent.os;
  h.arch = parent.arch;
  h.options = {{"query-capture", "sniff"}};
  h.credentials = {{"host", address}, {"port", port}};
  // A name the cluster host lacks is skipped, not added empty. Assigning replaces an existing key,
  // so a "host" or "port" in this list would overwrite the instance's own value.
  for (std::string_view name : kCommonCredentialNames) {
    if (auto it = cluster.credentials.find(std::string(name));
        it != cluster.credentials.end()) {
      h.credentials.insert_or_assign(it->first, it->second);
    }
  }
  entry.agents = std::vector<api::Agent>{
      {.agent = "ox-docdb-query", .config = {{"binding", binding}}},
      {.agent = "ox-docdb-metrics", .config = {{"binding", binding}}}};
  return entry;
}

// Every current instance goes into one request, known ones unchanged, so
// the service always sees the cluster's complete set of instance hosts.
api::HostAgentsRequest RegistrationRequest(const InstanceMap& instances,
                                           const HostMap& known,
                                           const api::Host& cluster,
                                           const api::Host& parent) {
  api::HostAgentsRequest req;
  req.parent = cluster.parent;
  // Makes the list present even when no entry follows, because RegisterClusterHosts dereferences
  // it unchecked.
  req.data.emplace();
  for (const auto& [key, inst] : instances) {
    if (auto it = known.find(key); it != known.end()) {
      req.data->push_back({.host = it->second});
      continue;
    }
    // Tested after the lookup, so a known instance is still sent when its endpoint is missing.
    if (!inst->endpoint) {
      log::Warnf("DocumentDB instance {} endpoint is unknown",
                 EscapeControls(inst->db_instance_identifier.value_or("")));
      continue;
    }
    req.data->push_back(NewInstanceEntry(key, *inst, cluster, parent));
  }
  return req;
}

// How many of the `sent` entries the service's answer registered as they
// were sent; every other entry is logged with what went wrong.
size_t CountRegistered(const std::vector<api::HostAgents>& sent,
                       const api::HostAgentsResponse& answer,
                       const HostMap& known) {
  const size_t n = sent.size();
  const auto& data = answer.data;
  const auto& results = answer.results;
  const size_t data_len = data ? data->size() : 0;
  const size_t result_len = results ? results->size() : 0;
  if (data_len != n || result_len != n) {
    log::Warnf(
        "Registration of {} host(s) returned {} data and {} result "
        "item(s)",
        n, data_len, result_len);
  }
  // The shortest list bounds the loop, and an absent list counts as 0, so neither optional is
  // dereferenced when empty. With 3 sent, 3 data and 2 results, the third entry is not examined
  // and counts as failed.
  const size_t matched = std::min({n, data_len, result_len});
  size_t ok = 0;
  for (size_t i = 0; i < matched; ++i) {
    const api::Host& want = sent[i].host;
    const api::Host& got = (*data)[i].host;
    const api::Result& res = (*results)[i];
    if (res.status_code != 200) {
      const std::string why =
          res.description.empty()
              ? fmt::format("HTTP Status Code: {}", res.status_code)
              : res.description;
      log::Warnf("Error registering host {}: {}", want.uuid,
                 EscapeControls(why));
      continue;
    }
    // Status 200 is not enough: the answer at this index must name the same host, so a reordered
    // answer counts as failed.
    if (got.uuid != want.uuid || got.type != want.type) {
      log::Warnf(
          "Attempt to register {} host {} returned {} host {} (index "
          "{})",
          want.type, want.uuid, EscapeControls(got.type),
          EscapeControls(got.uuid), i);
      continue;
    }
    ++ok;
    if (known.contains(want.uuid)) {
      log::Printf("Host {} already known with id {}", want.uuid, got.id);
    } else {
      log::Printf("Host {} registered successfully with id {}", want.uuid,
                  got.id);
    }
  }
  return ok;
}

}  // namespace

void ClusterMonitor::RegisterClusterHosts(const InstanceMap& instances,
                                          const HostMap& known) {
  const api::HostAgentsRequest req =
      RegistrationRequest(instances, known, cluster_host_, parent_host_);
  // Counts entries sent, not instances, so skipped instances are not reported as failures.
  const size_t n = req.data->size();
  auto reply = deps_.hosts->RegisterMultiple(req);
  if (reply.err) {
    // Without a response the status is 0, which is outside 500 to 599, so only a time-out is then
    // transient.
    const int status = reply.response ? reply.response->status_code : 0;
    // A slow or overloaded service: the instances are still new next
    // cycle, so they are tried again without raising an alarm.
    const bool transient =
        IsTimeout(reply.err) || (status >= 500 && status <= 599);
    Report(transient ? Severity::kWarn : Severity::kError,
           reply.err.Wrap("Error in host registration"));
    if (!transient && deps_.events) {
      deps_.events->Send(runtime::NewEvent(deps_.cluster_host_id,
                                           kRegistrationEvent, "warn",
                                           reply.err.Message()));
    }
    return;
  }
  const size_t ok = CountRegistered(*req.data, reply.value, known);
  // CountRegistered never returns more than n, so the unsigned n - ok cannot wrap.
  if (ok < n) {
    const Error err =
        Errorf("Registration failed for {} out of {} host(s)", n - ok, n);
    Report(Severity::kError, err);
    if (deps_.events) {
      deps_.events->Send(runtime::NewEvent(
          deps_.cluster_host_id, kRegistrationEvent, "warn", err.Message()));
    }
  } else {
    log::Printf("Registration successful for {} host(s)", n);
  }
}

// A failure is only reported here; another attempt depends on the caller passing the host again.
void ClusterMonitor::DeleteClusterHost(const api::Host& host) {
  auto reply = deps_.hosts->Delete(host.id);
  if (reply.err) {
    Report(Severity::kWarn, Errorf("Error deleting host id {} {}({}): {}",
                                   host.id, EscapeControls(host.name),
                                   EscapeControls(host.uuid), reply.err));
    return;
  }
  log::Printf("Deleted host id {} {}({})", host.id, EscapeControls(host.name),
              EscapeControls(host.uuid));
}

}  // namespace ox::cluster
