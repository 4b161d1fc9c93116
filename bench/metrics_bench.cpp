// The aggregator encoders: observations per second for the text lines and
// the binary datagrams, and heap allocations per sample on the sender's
// path (observations taken from the sample, encoded into the one reused
// buffer). Once the reused vector and buffers have grown, a sample costs
// no allocation.
#include <benchmark/benchmark.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "metrics/encoding.h"
#include "metrics/sample.h"
#include "metrics/sender.h"

namespace {

using ox::metrics::Observation;
using ox::metrics::Sample;

// The API traffic reporter's typical sample: totals, increments, segments
// and the self-metric, names of 30 to 55 bytes.
Sample TypicalSample() {
  Sample s{.host = 12, .timestamp = 1'700'000'000};
  const std::string p = "agents.ox_rivur_izodida.api.";
  AddPoint(s, p + "total.req_count", 1234, 'd');
  AddPoint(s, p + "total.bytes_sent", 987654, 'd');
  AddPoint(s, "agents.all.api.total.req_count", 1, 'c');
  AddPoint(s, "agents.all.api.total.bytes_sent", 311, 'c');
  AddPoint(s, p + "events.bytes_sent", 4096.5, 'd');
  AddPoint(s, p + "hosts.bytes_sent", 120000, 'd');
  AddPoint(s, p + "hosts?multi_true.bytes_sent", 0.25, 'd');
  AddPoint(s, "agents.ox_rivur_izodida.metrics_sent.count", 7, 'c');
  return s;
}

void Report(benchmark::State& state, uint64_t observations,
            uint64_t allocations) {
  state.counters["observations_per_second"] = benchmark::Counter(
      static_cast<double>(observations), benchmark::Counter::kIsRate);
  state.counters["allocs_per_sample"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_TextEncoding(benchmark::State& state) {
  const Sample sample = TypicalSample();
  std::vector<Observation> obs;
  std::string buf;
  buf.reserve(ox::metrics::kTextBufferSize);
  uint64_t n = 0, allocations = 0;
  for (auto _ : state) {
    const uint64_t before = ox::bench::t_operator_news;
    ox::metrics::GetObservationsInto(sample, obs);
    buf.clear();
    for (const Observation& o : obs) {
      ox::metrics::EncodeObservation(o, buf);
      buf += '\n';
    }
    benchmark::DoNotOptimize(buf.data());
    allocations += ox::bench::t_operator_news - before;
    n += obs.size();
  }
  Report(state, n, allocations);
}
BENCHMARK(BM_TextEncoding);

void BM_BinaryEncoding(benchmark::State& state) {
  const Sample sample = TypicalSample();
  std::vector<Observation> obs;
  std::array<char, ox::metrics::kPacketSize> packet;
  uint64_t n = 0, allocations = 0;
  for (auto _ : state) {
    const uint64_t before = ox::bench::t_operator_news;
    ox::metrics::GetObservationsInto(sample, obs);
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      auto b = ox::metrics::EncodeObservationsBinbuf(rest, packet);
      benchmark::DoNotOptimize(b.data.data());
      if (b.count == 0) break;
      rest = rest.subspan(b.count);
    }
    allocations += ox::bench::t_operator_news - before;
    n += obs.size();
  }
  Report(state, n, allocations);
}
BENCHMARK(BM_BinaryEncoding);

// The value formatting alone, the text encoding's main cost.
void BM_PlainFloat(benchmark::State& state) {
  const double values[] = {0, 12, 0.25, 1e21, 987654.321, 0.1 + 0.2};
  std::string out;
  out.reserve(64);
  for (auto _ : state) {
    for (double v : values) {
      out.clear();
      ox::metrics::AppendPlainFloat(v, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["values_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * std::size(values)),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainFloat);

}  // namespace

BENCHMARK_MAIN();
