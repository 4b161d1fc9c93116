// Common credentials: the cluster host's "user", "pass", "sslEnabled" and
// "sslKey" copied to every instance host whose values differ. Values are
// never logged; only host names and UUIDs are.
#include <openssl/evp.h>

#include <memory>

#include "cluster/monitor.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::cluster {

std::optional<CredsDigest> CalculateCommonCredsHash(
    const std::optional<api::StringMap>& creds) {
  if (!creds) return std::nullopt;
  // The values are fed back to back: the digest only tells whether two
  // sets of values are the same, and it is never stored or sent.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  CredsDigest out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return out;
  }
  for (std::string_view name : kCommonCredentialNames) {
    if (auto it = creds->find(std::string(name)); it != creds->end()) {
      EVP_DigestUpdate(ctx.get(), it->second.data(), it->second.size());
    }
  }
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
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
  api::StringMap values;
  for (std::string_view name : kCommonCredentialNames) {
    if (auto it = cluster_creds.find(std::string(name));
        it != cluster_creds.end()) {
      values.insert_or_assign(it->first, it->second);
    }
  }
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
