// The metric records the agent's tasks put on the observation queue for the
// aggregator sender, and the rule that turns free text into a component of
// a metric name.
//
//   Sample s{.Host = 12, .Timestamp = Now()};
//   AddPoint(s, "agents." + ScrubMetricNameComponent(name) + ".x", 3, 'c');
//   samples->Send(std::move(s));   // the sender owns it from here
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ident.h"

namespace ox::metrics {

// One named value inside a sample. `Type` is the type letter: 'c' for
// increments since the previous report, 'd' for running totals, 'g' for
// gauges, 't' for timings.
struct Specimen {
  std::string name;  // the full metric name
  double value = 0;
  uint8_t type = 0;
};

// What producers put on the observation queue: values of one host for one
// second, keyed by the specimen's name.
struct Sample {
  uint64_t host = 0;
  Ts timestamp = 0;
  std::map<std::string, Specimen> points{};
};

// One value ready to encode. `Rate` is never set by this agent and never
// encoded.
struct Observation {
  uint64_t host = 0;
  std::string name;
  double value = 0;
  uint8_t type = 0;
  Ts timestamp = 0;
  double rate = 0;
};

// Sets the point `name` of `s` (replacing one of the same name).
void AddPoint(Sample& s, std::string_view name, double value, uint8_t type);

// One observation per point, in the map's order, with the sample's host and
// time stamp.
std::vector<Observation> GetObservations(const Sample& s);

// The same into `out`, which is resized to the number of points. Its
// elements are overwritten in place, so a vector reused from sample to
// sample keeps its names' storage and allocates nothing once it has grown.
void GetObservationsInto(const Sample& s, std::vector<Observation>& out);

// Free text as one component of a dotted metric name: a-z, 0-9 and '?' are
// kept, A-Z lowered, every other byte (points, dashes, white space, each
// byte of a multi-byte character) becomes '_', with runs collapsed to one
// and no leading '_': "ox-rivur-izodida" -> "ox_rivur_izodida",
// "a--b." -> "a_b_", "_" -> "".
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace ox::metrics
