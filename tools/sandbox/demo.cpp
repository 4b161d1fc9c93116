/*
 * Lays the demo scene over whatever the options already hold. The cloud cluster comes first,
 * because the monitoring credentials take their ARN from it.
 */
#include "sandbox/demo.h"

namespace ox::sandbox {

std::vector<CloudTag> DemoTags() {
  return {{"env", "prod"},
          {"team", "docs"},
          {"Name", "demo cluster"},
          {"owner", "a@b"},
          {"empty", ""}};
}

void AddDemo(Options& options) {
  MonitoringOptions& m = options.monitoring;
  CloudOptions& c = options.cloud;
  if (m.cluster_host == 0) m.cluster_host = kDemoClusterHost;
  if (c.clusters.empty()) {
    AddClusterSeed(c, kDemoCluster, kDemoInstances, DemoTags());
  }
  // AddClusterSeed fills in the ARN; a cluster seeded by hand may lack it.
  if (const std::string& arn = c.clusters.front().arn; !arn.empty()) {
    m.cluster_credentials.emplace("arn", arn);
  }
  // emplace leaves an existing key alone, so a "user" or "pass" set beforehand wins over the
  // demo's.
  m.cluster_credentials.emplace("user", kDemoUser);
  m.cluster_credentials.emplace("pass", kDemoPassword);
  m.cluster_credentials.emplace("sslEnabled", "true");
  cloud::Credentials key;
  key.access_key_id = kDemoAccessKey;
  key.secret_access_key = kDemoSecretKey;
  // Appended, so credentials already in the list stay there.
  c.credentials.push_back(std::move(key));
  c.check_signatures = true;
}

Options DemoOptions() {
  Options options;
  AddDemo(options);
  return options;
}

}  // namespace ox::sandbox
