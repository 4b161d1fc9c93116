// The profile.proto writer: turns sampled stacks into one gzip-compressed
// protocol-buffer profile in the layout that common profile viewers read.
//
//   ProfileData p;
//   p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
//   p.period_type = {"cpu", "nanoseconds"};
//   p.period = 10'000'000;
//   p.samples.push_back({.stack = pcs, .values = {3, 30'000'000}});
//   std::string out;
//   if (Error err = WriteProfile(p, out)) ...
//
// Stacks are return addresses, innermost first, as CaptureStack gives them.
// Every address is symbolised (function, file, line, inlined positions) and
// tied to the mapping of /proc/self/maps (or the platform's equivalent) that
// holds it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ox::profile {

struct ValueType {
  std::string type;
  std::string unit;
};

struct ProfileSample {
  std::vector<void*> stack{};     // innermost first
  std::vector<int64_t> values{};  // one per sample type
  std::vector<std::pair<std::string, std::string>> labels{};  // key, text
};

struct ProfileData {
  std::vector<ValueType> sample_types;
  ValueType period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;      // start of the profile, Unix nanoseconds
  int64_t duration_nanos = 0;  // 0 for snapshots
  std::vector<ProfileSample> samples;
};

// One executable mapping of the process.
struct Mapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;  // file offset of `start`
  std::string file{};
};

// The executable mappings of this process (Linux: /proc/self/maps; FreeBSD:
// the kernel's per-process VM map). Empty when the platform gives none.
std::vector<Mapping> ReadMappings();

// Appends the gzip-compressed profile to `out`.
Error WriteProfile(const ProfileData& p, std::string& out);

}  // namespace ox::profile
