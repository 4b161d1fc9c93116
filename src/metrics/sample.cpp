/*
 * Builds samples point by point, flattens them into observations for the senders, and scrubs text
 * for use in metric names.
 */
#include "metrics/sample.h"

namespace ox::metrics {

void AddPoint(Sample& s, std::string_view name, double value, uint8_t type) {
  std::string key(name);
  // Creates the point or finds the existing one; the map keeps its own copy of the key, so `key`
  // can be moved afterwards.
  Specimen& p = s.points[key];
  p.name = std::move(key);
  p.value = value;
  p.type = type;
}

std::vector<Observation> GetObservations(const Sample& s) {
  std::vector<Observation> out;
  GetObservationsInto(s, out);
  return out;
}

void GetObservationsInto(const Sample& s, std::vector<Observation>& out) {
  out.resize(s.points.size());
  size_t i = 0;
  for (const auto& [key, p] : s.points) {
    Observation& o = out[i++];
    o.host = s.host;
    o.name.assign(p.name);
    o.value = p.value;
    o.type = p.type;
    o.timestamp = s.timestamp;
    o.rate = 0;
  }
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // In "a--b" the second '-' finds '_' at the end and adds nothing. A '_' in the input also
      // lands here, so scrubbed text passes through unchanged.
      out += '_';
    }
  }
  return out;
}

}  // namespace ox::metrics
