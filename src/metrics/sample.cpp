#include "metrics/sample.h"

namespace ox::metrics {

void AddPoint(Sample& s, std::string_view name, double value, uint8_t type) {
  std::string key(name);
  Specimen& p = s.Points[key];
  p.Name = std::move(key);
  p.Value = value;
  p.Type = type;
}

std::vector<Observation> GetObservations(const Sample& s) {
  std::vector<Observation> out;
  GetObservationsInto(s, out);
  return out;
}

void GetObservationsInto(const Sample& s, std::vector<Observation>& out) {
  out.resize(s.Points.size());
  size_t i = 0;
  for (const auto& [key, p] : s.Points) {
    Observation& o = out[i++];
    o.Host = s.Host;
    o.Name.assign(p.Name);
    o.Value = p.Value;
    o.Type = p.Type;
    o.Timestamp = s.Timestamp;
    o.Rate = 0;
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
      out += '_';
    }
  }
  return out;
}

}  // namespace ox::metrics
