// The metric records the agent's tasks put on the observation queue for the
// aggregator sender.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/ident.h"

namespace ox::metrics {

// One named value inside a sample. `Type` is the type letter: 'c' for
// increments since the previous report, 'd' for running totals, 'g' for
// gauges, 't' for timings.
struct Specimen {
  std::string Name;  // the full metric name
  double Value = 0;
  uint8_t Type = 0;
};

// What producers put on the observation queue: values of one host for one
// second, keyed by the specimen's name.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  std::map<std::string, Specimen> Points;
};

}  // namespace ox::metrics
