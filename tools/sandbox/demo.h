// The demo scene: one cloud DocumentDB cluster as the agent should find it.
//
//   monitoring: cluster host kDemoClusterHost (type "docdb-cluster") and its
//     parent OS host; the cluster host's "docdb" credentials hold the
//     cluster's ARN as "arn", "user", "pass" (kDemoPassword) and
//     "sslEnabled" ("true"), no "sslKey"
//   cloud: cluster kDemoCluster with three instances kDemoCluster-1 .. -3,
//     the first the writer, and tags of which the agent keeps env=prod and
//     team=docs only ("Name" holds a blank, "owner" an "@", "empty" no
//     value); the cloud accepts kDemoAccessKey / kDemoSecretKey and checks
//     signatures
//
// ox-sandbox --demo plays it; in-process:
//
//   ox::sandbox::Options opts = ox::sandbox::DemoOptions();
//   opts.monitoring.token = "dev-token";
//   ox::sandbox::Sandbox sb(opts);
//
// The scene changes at run time through the control routes (sandbox.h,
// monitoring.h, cloud.h).
#pragma once

#include <cstdint>
#include <vector>

#include "sandbox/sandbox.h"

namespace ox::sandbox {

inline constexpr uint64_t kDemoClusterHost = 1;
inline constexpr char kDemoCluster[] = "demo-docdb";
inline constexpr int kDemoInstances = 3;
inline constexpr char kDemoUser[] = "demo";
inline constexpr char kDemoPassword[] = "demo-password-0815";
inline constexpr char kDemoAccessKey[] = "AKIDSANDBOXDEMO";
inline constexpr char kDemoSecretKey[] = "sandbox-demo-secret";

// The demo cluster's tags, accepted and rejected ones alike.
std::vector<CloudTag> DemoTags();

// Adds the demo scene to `options`, keeping what they already set: a
// cluster host id, credential names, a seeded cloud cluster (whose ARN
// then goes to the "arn" credential), accepted keys.
void AddDemo(Options& options);

// The demo on top of default options.
Options DemoOptions();

}  // namespace ox::sandbox
