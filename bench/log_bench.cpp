// Cost of one log line: written at INFO to /dev/null, to a rotating file and
// to an in-memory writer, and suppressed at DEBUG, where nothing may be
// formatted at all.
#include <benchmark/benchmark.h>

#include <string>

#include "log/logger.h"
#include "support/temp_dir.h"

namespace {

// An operand whose formatting is deliberately slow and counted, so that a
// suppressed line that formats anyway shows up in time and in the counter.
struct Expensive {
  static inline int64_t formatted = 0;
};

}  // namespace

template <>
struct fmt::formatter<Expensive> : fmt::formatter<std::string_view> {
  auto format(const Expensive&, format_context& ctx) const {
    ++Expensive::formatted;
    std::string s;
    for (int i = 0; i < 100; ++i) s += std::to_string(i);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

namespace {

namespace log = ox::log;

void InfoLines(benchmark::State& state) {
  log::SetLevel(log::kInfo);
  int64_t i = 0;
  for (auto _ : state) {
    log::Printf("registered host {} for instance {}", ++i, "docdb-instance-1");
  }
  state.SetItemsProcessed(state.iterations());
  log::UseStderr();
}

void BM_InfoLineToDevNull(benchmark::State& state) {
  if (auto err = log::UseLogfile("/dev/null", {})) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  InfoLines(state);
}
BENCHMARK(BM_InfoLineToDevNull);

void BM_InfoLineToRotatingFile(benchmark::State& state) {
  const ox::testsupport::TempDir dir;
  // Small enough to rotate now and then, bounded on disk by max_backups.
  if (auto err = log::UseLogfile(dir / "bench.log",
                                 {.max_size = 4'000'000, .max_backups = 1})) {
    state.SkipWithError(err.Message().c_str());
  } else {
    InfoLines(state);
  }
}
BENCHMARK(BM_InfoLineToRotatingFile);

void BM_InfoLineToMemory(benchmark::State& state) {
  size_t bytes = 0;
  log::UseWriter([&bytes](std::string_view line) { bytes += line.size(); });
  InfoLines(state);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InfoLineToMemory);

template <typename Log>
void Suppressed(benchmark::State& state, Log log_once) {
  log::SetLevel(log::kInfo);
  Expensive::formatted = 0;
  for (auto _ : state) log_once();
  if (Expensive::formatted != 0) {
    state.SkipWithError("a suppressed line was formatted");
  }
  state.counters["formatted"] = static_cast<double>(Expensive::formatted);
}

void BM_SuppressedDebugf(benchmark::State& state) {
  Expensive e;
  int i = 0;
  Suppressed(state, [&] { log::Debugf("details {} {}", e, ++i); });
}
BENCHMARK(BM_SuppressedDebugf);

void BM_SuppressedDebugln(benchmark::State& state) {
  Expensive e;
  const std::string s = "instance";
  Suppressed(state, [&] { log::Debugln("details", s, e, 42); });
}
BENCHMARK(BM_SuppressedDebugln);

}  // namespace
