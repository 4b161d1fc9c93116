// The preflight's report on standard output: readable text by default, or
// JSON for automation (--json). The JSON shape is stable: members are only
// ever added.
//
//   {"version": 1, "program": "ox-rivur-izodida", "hostId": 1,
//    "apiUri": "...", "passed": true,
//    "config": [{"name", "value", "source", "sensitive"}],
//    "checks": [{"name", "outcome": "pass"|"fail"|"skip"|"warn",
//                "seconds", "detail", "error", "remedy"}],
//    "plan": null | {"ran", "error", "clusterStatus",
//              "gate": {"open", "reason"},
//              "register": [{"instance", "endpoint", "uuid", "collectors"}],
//              "unchangedHosts",
//              "delete": [{"id", "name", "uuid", "why"}],
//              "credentials": [{"id", "name", "keys"}],
//              "variables": {name: value},
//              "tags": {"enabled", "kept", "skipped"},
//              "warnings": [text]},
//    "planSkipped": text}
//
// Neither form holds a secret: the report carries none.
#pragma once

#include <string>

#include "check/preflight.h"

namespace ox::check {

std::string ReportText(const Report& report);
std::string ReportJson(const Report& report);

}  // namespace ox::check
