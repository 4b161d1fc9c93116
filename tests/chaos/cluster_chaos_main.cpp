// The cluster mirror's model test from the command line (see
// cluster_chaos.h for what it does and checks).
//
//   cluster_chaos --seeds=1,2,3 --steps=60   fixed seeds (the ctest run)
//   cluster_chaos --seconds=600              fresh seeds until time is up
//   CHAOS_SEED=N [CHAOS_STEPS=i,j,k] [CHAOS_LENGTH=L] cluster_chaos
//                                            replays seed N (its steps
//                                            i, j, k only), tracing each
//
// A failing seed is shrunk to the shortest subsequence of its schedule
// that still fails (CHAOS_SHRINK_SECONDS, 300 by default), printed with
// the line that replays it; the exit status is then 1.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "chaos/cluster_chaos.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultLength = 150;

// Each number is cut out at the next comma: "1,2,3" gives 1, 2 and 3. An empty text gives an empty
// list and a trailing comma adds nothing, but an empty item between commas, or one that does not
// begin with a number, makes std::stoull throw.
std::vector<uint64_t> ParseList(std::string_view text) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    // The last item has no comma after it; taking the end of the text instead puts `at` past the
    // end, which stops the loop.
    if (comma == std::string_view::npos) comma = text.size();
    out.push_back(std::stoull(std::string(text.substr(at, comma - at))));
    at = comma + 1;
  }
  return out;
}

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The cloud client finds nothing of the developer's own set-up, and never
// asks the instance metadata service.
void IsolateCloudEnvironment() {
  for (const char* name :
       {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE",
        "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",
        "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ACCESS_KEY_ID",
        "AWS_SECRET_ACCESS_KEY", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
    unsetenv(name);
  }
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  // Naming files that do not exist matters: with these two merely unset, the cloud library would
  // fall back to the files in the home directory.
  setenv("AWS_CONFIG_FILE", "/nonexistent/chaos/config", 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/chaos/credentials", 1);
}

void PrintCounts(const ox::chaos::Counts& c, size_t seeds, double seconds) {
  std::printf(
      "chaos: %zu seeds, %llu steps, %llu faults injected, %llu cycles, %llu "
      "monitor restarts in %.0f s: %.1f cycles/s, %.1f steps/s\n",
      seeds, static_cast<unsigned long long>(c.steps),
      static_cast<unsigned long long>(c.faults),
      static_cast<unsigned long long>(c.cycles),
      static_cast<unsigned long long>(c.restarts), seconds,
      seconds > 0 ? static_cast<double>(c.cycles) / seconds : 0.0,
      seconds > 0 ? static_cast<double>(c.steps) / seconds : 0.0);
  std::fflush(stdout);
}

// Prints the failure, shrinks it and prints the replay line.
void ReportFailure(uint64_t seed, size_t length,
                   const std::vector<ox::chaos::Step>& steps,
                   const ox::chaos::Outcome& out) {
  std::printf("chaos: seed %llu FAILED after step %zu: %s\n",
              static_cast<unsigned long long>(seed), out.step,
              out.violation.c_str());
  std::printf("chaos: shrinking...\n");
  std::fflush(stdout);
  const auto budget =
      std::chrono::seconds(std::stoll(EnvOr("CHAOS_SHRINK_SECONDS", "300")));
  // The steps after out.step never ran, so the search is confined to the prefix that ends with it.
  const auto kept = ox::chaos::Shrink(seed, steps, out.step, budget);
  std::string list;
  // The indices printed are those of the full schedule, which is what CHAOS_STEPS expects.
  for (size_t i : kept) {
    list += (list.empty() ? "" : ",") + std::to_string(i);
  }
  std::vector<ox::chaos::Step> sub;
  for (size_t i : kept) sub.push_back(steps[i]);
  // Run once more because the shortened schedule may break another invariant than the full one
  // did; its own violation is the one printed below.
  const auto again = ox::chaos::RunSchedule(seed, sub);
  // out.step is an index, so a failure after step 11 means that 12 steps ran.
  std::printf("chaos: %zu of %zu steps still fail%s:\n", kept.size(),
              out.step + 1,
              again.Ok() ? " (not on this last run: timing?)" : "");
  for (size_t i : kept) {
    std::printf("  %4zu %s\n", i, ox::chaos::Describe(steps[i]).c_str());
  }
  if (!again.Ok()) std::printf("  -> %s\n", again.violation.c_str());
  // The length belongs in the line as well: the schedule is drawn from seed and length together,
  // and the indices only mean the same steps when both match.
  std::printf("chaos: replay with CHAOS_SEED=%llu CHAOS_LENGTH=%zu CHAOS_STEPS=%s\n",
              static_cast<unsigned long long>(seed), length, list.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the first run, which builds the cloud client that would read these variables.
  IsolateCloudEnvironment();
  double seconds = 0;
  std::vector<uint64_t> seeds;
  size_t length = kDefaultLength;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=")) {
      seconds = std::stod(std::string(arg.substr(10)));
    } else if (arg.starts_with("--seeds=")) {
      seeds = ParseList(arg.substr(8));
    } else if (arg.starts_with("--steps=")) {
      length = std::stoul(std::string(arg.substr(8)));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=N] [--seeds=A,B,...] [--steps=N]\n",
                   argv[0]);
      return 2;
    }
  }
  // CHAOS_LENGTH wins over --steps; when it is unset, the length found so far goes through
  // unchanged.
  length = std::stoul(EnvOr("CHAOS_LENGTH", std::to_string(length)));

  // A replay takes precedence over --seeds and --seconds.
  if (const std::string replay = EnvOr("CHAOS_SEED", ""); !replay.empty()) {
    const uint64_t seed = std::stoull(replay);
    auto steps = ox::chaos::MakeSchedule(seed, length);
    if (const std::string only = EnvOr("CHAOS_STEPS", ""); !only.empty()) {
      std::vector<ox::chaos::Step> sub;
      for (uint64_t i : ParseList(only)) {
        // Indices beyond the schedule are skipped, and the rest run in the order given.
        if (i < steps.size()) sub.push_back(steps[i]);
      }
      steps = std::move(sub);
    }
    const auto out = ox::chaos::RunSchedule(seed, steps, /*trace=*/true);
    if (!out.Ok()) {
      // The step counts within the steps that ran: with CHAOS_STEPS=4,9,17, step 1 is the
      // schedule's step 9.
      std::printf("chaos: seed %llu fails after step %zu: %s\n",
                  static_cast<unsigned long long>(seed), out.step,
                  out.violation.c_str());
      return 1;
    }
    std::printf("chaos: seed %llu passes\n",
                static_cast<unsigned long long>(seed));
    return 0;
  }

  const auto start = Clock::now();
  // Looked at only between runs, so the last run may end after it. Without --seconds it equals the
  // start, and the loop then runs only what --seeds lists.
  const auto deadline = start + std::chrono::duration<double>(seconds);
  auto next_progress = start + std::chrono::seconds(60);
  std::random_device device;
  ox::chaos::Counts total;
  size_t runs = 0;
  for (size_t n = 0;; ++n) {
    uint64_t seed = 0;
    if (!seeds.empty()) {
      if (n >= seeds.size()) break;
      seed = seeds[n];
    } else {
      if (Clock::now() >= deadline) break;
      // The device yields 32 bits a draw, so two draws fill the seed's upper and lower halves.
      seed = (uint64_t{device()} << 32) | device();
    }
    const auto steps = ox::chaos::MakeSchedule(seed, length);
    const auto out = ox::chaos::RunSchedule(seed, steps);
    // Added before the check below, so that a failing run is in the totals; the runs made while
    // shrinking are not, though their time is.
    total += out.counts;
    ++runs;
    if (!out.Ok()) {
      ReportFailure(seed, length, steps, out);
      PrintCounts(total, runs,
                  std::chrono::duration<double>(Clock::now() - start).count());
      return 1;
    }
    if (Clock::now() >= next_progress) {
      // Moves on from the previous mark, not from now: after a run ending at 190 s the mark is 120
      // s, so the next run prints too.
      next_progress += std::chrono::seconds(60);
      PrintCounts(total, runs,
                  std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  PrintCounts(total, runs,
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}
