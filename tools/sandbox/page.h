// The sandbox's status page, for a person watching the agent at work:
//
//   GET /                      an HTML page (inline style and script, no
//                              outside resources) that shows, refreshed
//                              every few seconds, the cluster as the cloud
//                              sees it (left) and what the monitoring
//                              service holds (right)
//   GET /_sandbox/page.json    what the page shows, as PageJson builds it
//   GET /_sandbox/profiles/N   the N-th uploaded profile's bytes (0 first),
//                              linked from the page for download
//
// Like the control routes they need no token and are neither recorded nor
// faulted. Secrets never leave the sandbox this way: credential values are
// masked here, on the server (unlike /_sandbox/state, which tests read).
#pragma once

#include <string_view>

#include "sandbox/aggregator.h"
#include "sandbox/cloud.h"
#include "sandbox/module.h"
#include "sandbox/monitoring.h"

namespace ox::sandbox {

// What a masked credential value reads as.
inline constexpr char kMasked[] = "xxxxx";

// Whether the page shows a credential's value: only for the names known
// to hold no secret ("host", "port", "user", "arn", "sslEnabled"); every
// other value, "pass" and "sslKey" among them, is masked.
bool ShowsCredential(std::string_view name);

// {"cloud": {"clusters": [{"id", "arn", "status", "engine", "endpoint",
//    "tags": [{"key", "value"}], "instances": [{"id", "status", "writer",
//    "class", "zone", "address"}]}], "otherInstances": [...]},
//  "monitoring": {"hosts": [{"id", "name", "type", "uuid", "parent",
//    "cluster", "credentials": {name: value or kMasked}, "variables",
//    "tags"}], "hostCount", "profiles": [newest first: {"index", "host",
//    "agent", "profile", "size", "href"}], "profileCount", "events":
//    [newest first], "eventCount",
//    "checkin": null or {"host", "agent", "time", "version", "pid",
//    "tasks": [{"name", "status", "event", "ts"}]}},
//  "aggregator": null or {"port", "datagrams", "malformed", "metrics":
//    [{"name", "value", "type", "host", "ts", "encoding", "age"}]}}
// (the newest value of each metric the agent sent, "age" in seconds).
// Lists are cut to a few hundred entries and texts to a few hundred
// characters, so a flood of records keeps the page small.
Json PageJson(const MonitoringService& monitoring, const CloudService& cloud,
              const AggregatorService* aggregator = nullptr);

// Registers GET /, GET /favicon.ico (empty), GET /_sandbox/page.json and
// GET /_sandbox/profiles/N.
void AddStatusPage(Router& router, const MonitoringService& monitoring,
                   const CloudService& cloud,
                   const AggregatorService* aggregator = nullptr);

}  // namespace ox::sandbox
