/*
 * Turns sampled stacks into gzip-compressed protocol-buffer bytes. WriteProfile numbers every
 * distinct address, symbolises them in one go, then encodes locations, samples and mappings, while
 * a shared StringTable and FunctionTable hand out numbers on first use. Each nested message is
 * built in an Encoder of its own, since its length must precede its bytes. Strings are written
 * only after everything that may add one, and compression comes last.
 */
#include "profile/pprof.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "core/gzip.h"
#include "core/stacktrace.h"

#if defined(__FreeBSD__)
#include <libutil.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/user.h>
#endif

namespace ox::profile {
namespace {

// Protocol-buffer wire format: varints, and length-delimited fields.
class Encoder {
 public:
  void Varint(uint64_t v) {
    // Seven bits go out at a time, lowest first, with the top bit set on every byte but the last:
    // 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      buf_.push_back(char(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(char(v));
  }
  void Tag(int field, int wire) { Varint(uint64_t(field) << 3 | wire); }
  // Zero is the default of a proto3 scalar and is left out.
  void Int(int field, int64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    // A negative value becomes a huge unsigned one here and takes ten bytes.
    Varint(uint64_t(v));
  }
  void Bool(int field, bool v) { Int(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view s) {
    // Unlike Int, this writes empty content too, as a tag and length 0; the string table needs
    // that for its entry 0.
    Tag(field, 2);
    Varint(s.size());
    buf_.append(s);
  }
  void Packed(int field, const std::vector<uint64_t>& v) {
    if (v.empty()) return;
    Encoder e;
    // Varint rather than Int, so that zeros stay and the values keep their positions.
    for (uint64_t x : v) e.Varint(x);
    Bytes(field, e.buf_);
  }
  std::string& Str() { return buf_; }

 private:
  std::string buf_;
};

// profile.proto field numbers.
enum : int {
  kProfileSampleType = 1,
  kProfileSample = 2,
  kProfileMapping = 3,
  kProfileLocation = 4,
  kProfileFunction = 5,
  kProfileStringTable = 6,
  kProfileTimeNanos = 9,
  kProfileDurationNanos = 10,
  kProfilePeriodType = 11,
  kProfilePeriod = 12,
};

class StringTable {
 public:
  StringTable() { Index(""); }  // index 0 is always the empty string
  int64_t Index(const std::string& s) {
    // The size before the push is the new string's index, so order_[ids_[s]] == s holds; a
    // repeated string gets its old index back.
    auto [it, added] = ids_.emplace(s, int64_t(order_.size()));
    if (added) order_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& All() const { return order_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> order_;
};

std::string EncodeValueType(const ValueType& v, StringTable& st) {
  Encoder e;
  e.Int(1, st.Index(v.type));
  e.Int(2, st.Index(v.unit));
  return std::move(e.Str());
}

}  // namespace

std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> maps;
#if defined(__linux__)
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    // start-limit perms offset dev inode path
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int path_at = 0;
    // Only the four stored fields count towards the result; the skipped ones and %n do not. %n
    // gives the column where the path begins, so a path with spaces is kept whole. It stays 0 if
    // the scan stops earlier, and then the mapping has no file.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start,
                    &limit, perms, &offset, &path_at) < 4) {
      continue;
    }
    if (std::strchr(perms, 'x') == nullptr) continue;
    Mapping m{.start = start, .limit = limit, .offset = offset};
    if (path_at > 0 && size_t(path_at) < line.size())
      m.file = line.substr(path_at);
    maps.push_back(std::move(m));
  }
#elif defined(__FreeBSD__)
  int count = 0;
  struct kinfo_vmentry* vm = kinfo_getvmmap(getpid(), &count);
  for (int i = 0; vm != nullptr && i < count; ++i) {
    if ((vm[i].kve_protection & KVME_PROT_EXEC) == 0) continue;
    maps.push_back({.start = vm[i].kve_start,
                    .limit = vm[i].kve_end,
                    .offset = vm[i].kve_offset,
                    .file = vm[i].kve_path});
  }
  // The array is malloc'ed by the library and owned by the caller; freeing null does nothing.
  std::free(vm);
#endif
  return maps;
}

namespace {

// The profile's functions, numbered as they are first met; a function is
// its name (the module and offset when unknown) and its file.
struct FunctionTable {
  std::map<std::pair<std::string, std::string>, uint64_t> ids;
  Encoder encoded;

  uint64_t Id(const StackFrame& f, StringTable& st) {
    std::string name = f.function;
    if (name.empty()) name = fmt::format("{}+{:#x}", f.module, f.module_offset);
    // The size is read before the insertion, so ids run from 1. An id of 0 would be dropped by Int
    // and read as no function.
    auto [it, added] = ids.emplace(std::pair(name, f.file), ids.size() + 1);
    if (added) {
      Encoder fn;
      fn.Int(1, int64_t(it->second));
      fn.Int(2, st.Index(name));
      fn.Int(3, st.Index(name));
      fn.Int(4, st.Index(f.file));
      encoded.Bytes(kProfileFunction, fn.Str());
    }
    return it->second;
  }
};

// One sample: its stack as location ids, its values and its labels.
std::string EncodeSample(const ProfileSample& s,
                         const std::map<void*, uint64_t>& loc_ids,
                         StringTable& st) {
  Encoder sample;
  std::vector<uint64_t> ids;
  ids.reserve(s.stack.size());
  // at() throws for an unknown address, so loc_ids must already hold every address of every
  // sample.
  for (void* pc : s.stack) ids.push_back(loc_ids.at(pc));
  sample.Packed(1, ids);
  std::vector<uint64_t> values;
  values.reserve(s.values.size());
  for (int64_t v : s.values) values.push_back(uint64_t(v));
  sample.Packed(2, values);
  for (const auto& [key, text] : s.labels) {
    Encoder label;
    label.Int(1, st.Index(key));
    label.Int(2, st.Index(text));
    sample.Bytes(3, label.Str());
  }
  return sample.Str();
}

std::string EncodeMapping(const Mapping& map, uint64_t id, StringTable& st) {
  Encoder m;
  m.Int(1, int64_t(id));
  m.Int(2, int64_t(map.start));
  m.Int(3, int64_t(map.limit));
  m.Int(4, int64_t(map.offset));
  m.Int(5, st.Index(map.file));
  // Names come with the profile, so viewers need not look for binaries.
  m.Bool(7, true);
  m.Bool(8, true);
  m.Bool(9, true);
  m.Bool(10, true);
  return m.Str();
}

}  // namespace

Error WriteProfile(const ProfileData& p, std::string& out) {
  StringTable st;
  Encoder prof;
  for (const ValueType& t : p.sample_types)
    prof.Bytes(kProfileSampleType, EncodeValueType(t, st));

  // Every distinct address becomes one location; the mapping that holds it
  // and its functions are numbered as they are first met.
  const std::vector<Mapping> maps = ReadMappings();
  // The 0 stored at first only marks an address as seen; the real ids follow from the order in
  // pcs. Stacks {A, B} and {A, C} give pcs A, B, C and ids 1, 2, 3.
  std::map<void*, uint64_t> loc_ids;
  std::vector<void*> pcs;
  for (const ProfileSample& s : p.samples) {
    for (void* pc : s.stack) {
      if (loc_ids.emplace(pc, 0).second) pcs.push_back(pc);
    }
  }
  for (size_t i = 0; i < pcs.size(); ++i) loc_ids[pcs[i]] = i + 1;

  // Symbolised together: the debug information is read once.
  const std::vector<StackFrame> frames = Symbolize(pcs);
  // One address has several frames when calls were inlined there. The pointers refer into frames,
  // which must stay unchanged while by_pc is in use.
  std::unordered_map<std::uintptr_t, std::vector<const StackFrame*>> by_pc;
  for (const StackFrame& f : frames) by_pc[f.pc].push_back(&f);

  std::vector<bool> used_maps(maps.size(), false);
  // Returns the 1-based position in maps and marks that mapping for output; limit itself is
  // outside. An address in no mapping gives 0, which Int leaves out of the location.
  auto mapping_of = [&](uint64_t addr) -> uint64_t {
    for (size_t i = 0; i < maps.size(); ++i) {
      if (addr >= maps[i].start && addr < maps[i].limit) {
        used_maps[i] = true;
        return i + 1;
      }
    }
    return 0;
  };

  FunctionTable functions;
  // Kept apart from prof because encoding locations also fills functions and used_maps. The
  // finished pieces can simply be joined, as each top-level field carries its own tag.
  Encoder locations;
  for (size_t i = 0; i < pcs.size(); ++i) {
    const auto addr = reinterpret_cast<std::uintptr_t>(pcs[i]);
    Encoder loc;
    loc.Int(1, int64_t(i + 1));
    loc.Int(2, int64_t(mapping_of(addr)));
    loc.Int(3, int64_t(addr));
    // Innermost first, as profile.proto orders the lines of inlined calls.
    if (auto it = by_pc.find(addr); it != by_pc.end()) {
      for (const StackFrame* f : it->second) {
        Encoder line;
        line.Int(1, int64_t(functions.Id(*f, st)));
        line.Int(2, f->line);
        loc.Bytes(4, line.Str());
      }
    }
    locations.Bytes(kProfileLocation, loc.Str());
  }

  for (const ProfileSample& s : p.samples) {
    prof.Bytes(kProfileSample, EncodeSample(s, loc_ids, st));
  }

  // Unused mappings are skipped but not renumbered, so the ids stored in the locations still
  // match: with only the first and third in use, ids 1 and 3 are written.
  for (size_t i = 0; i < maps.size(); ++i) {
    if (used_maps[i])
      prof.Bytes(kProfileMapping, EncodeMapping(maps[i], i + 1, st));
  }
  prof.Str() += locations.Str();
  prof.Str() += functions.encoded.Str();
  prof.Int(kProfileTimeNanos, p.time_nanos);
  prof.Int(kProfileDurationNanos, p.duration_nanos);
  prof.Bytes(kProfilePeriodType, EncodeValueType(p.period_type, st));
  prof.Int(kProfilePeriod, p.period);
  // The string table last: every index above is known by now.
  for (const std::string& s : st.All()) prof.Bytes(kProfileStringTable, s);

  auto gz = Gzip(prof.Str());
  // Returning before the append leaves out untouched when compression fails.
  if (!gz) return gz.error();
  out += *gz;
  return {};
}

}  // namespace ox::profile
