// Common credentials: the cluster host's "user", "pass", "sslEnabled" and
// "sslKey" copied to every instance host whose values differ. Values are
// never logged; only host names and UUIDs are.
#include <array>
#include <span>
#include <string_view>

#include "cluster/monitor.h"
#include "core/ident.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::cluster {

std::optional<CredsDigest> CalculateCommonCredsHash(
    const std::optional<api::StringMap>& creds) {
  if (!creds) return std::nullopt;
  // The values are fed back to back: the digest only tells whether two
  // sets of values are the same, and it is never stored or sent.
  std::array<std::string_view, kCommonCredentialNames.size()> values;
  size_t n = 0;
  for (std::string_view name : kCommonCredentialNames) {
    if (auto it = creds->find(std::string(name)); it != creds->end()) {
      values[n++] = it->second;
    }
  }
  return Md5(std::span(values.data(), n));
}

namespace {

// The common credentials of `creds`, those it has.
api::StringMap CommonCredentials(const api::StringMap& creds) {
  api::StringMap common;
  for (std::string_view name : kCommonCredentialNames) {
    if (auto it = creds.find(std::string(name)); it != creds.end()) {
      common.insert_or_assign(it->first, it->second);
    }
  }
  return common;
}

}  // namespace

// Hashing an SSL key costs far more than comparing it.
std::optional<CredsDigest> ClusterMonitor::CommonCredsDigest(
    const api::StringMap& creds) {
  const auto unchanged = [&] {
    for (std::string_view name : kCommonCredentialNames) {
      const std::string key(name);
      const auto now = creds.find(key);
      const auto then = digested_creds_.find(key);
      const bool has_now = now != creds.end();
      if (has_now != (then != digested_creds_.end()) ||
          (has_now && now->second != then->second)) {
        return false;
      }
    }
    return true;
  };
  if (!digest_ || !unchanged()) {
    digested_creds_ = CommonCredentials(creds);
    digest_ = CalculateCommonCredsHash(creds);
  }
  return digest_;
}

Result<HostMap> ClusterMonitor::CheckCommonCredentials(
    const HostMap& known, const std::optional<CredsDigest>& digest) {
  HostMap out_of_step;
  for (const auto& [key, h] : known) {
    auto creds = deps_.hosts->GetCredentials(h.id, kCredentialType);
    if (creds.err) {
      log::Warnf("Failed retrieving credentials for host {}({}): {}",
                 EscapeControls(h.name), EscapeControls(h.uuid), creds.err);
      return Unexpected(creds.err);
    }
    if (CalculateCommonCredsHash(creds.value) != digest) {
      out_of_step.insert_or_assign(h.uuid, h);
    }
  }
  return out_of_step;
}

Error ClusterMonitor::SetCommonCredentials(
    const HostMap& update, const api::StringMap& cluster_creds) {
  // Exactly the common names the cluster host has: what an instance host
  // holds besides them (its "host" and "port") is left alone.
  const api::StringMap values = CommonCredentials(cluster_creds);
  for (const auto& [key, h] : update) {
    auto reply = deps_.hosts->SetCredentials(h.id, kCredentialType, values);
    if (reply.err) {
      log::Warnf("Failed setting credentials for host {}({}): {}",
                 EscapeControls(h.name), EscapeControls(h.uuid), reply.err);
      return reply.err;
    }
    log::Printf("Successfully updated common credentials for host {}({})",
                EscapeControls(h.name), EscapeControls(h.uuid));
  }
  return Error();
}

}  // namespace ox::cluster
