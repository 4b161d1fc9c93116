// Option values and command lines: every value kind from text, the
// command-line syntax, and durations, whose text form must read back as
// the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/flagset.h"
#include "core/gotext.h"

// Uses the same bytes twice: whole, as the text of single values, and cut at NULs, as a command
// line for a flag set with one option of each kind. Only the duration round trip is checked for
// its value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = ox::gotext::ParseDuration(text)) {
    auto again = ox::gotext::ParseDuration(ox::gotext::FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  (void)ox::gotext::ParseInt(text);
  (void)ox::gotext::ParseUint(text);
  (void)ox::gotext::ParseBool(text);
  (void)ox::gotext::Quote(text);

  // NUL-separated arguments.
  std::vector<std::string> args;
  // The bytes "a", NUL, "b" give two arguments, and a trailing NUL adds an empty one. Empty input
  // still gives one empty argument, so args.front() below is valid.
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool b = false;
  int64_t i = 0, i64 = 0;
  uint64_t u = 0;
  std::chrono::nanoseconds d{0};
  std::string s;
  std::vector<std::string> list;
  ox::config::FlagSet fs("fuzz");
  fs.BoolVar(&b, "b", false, "");
  fs.IntVar(&i, "i", 0, "");
  fs.Int64Var(&i64, "i64", 0, "");
  fs.Uint64Var(&u, "u", 0, "");
  fs.DurationVar(&d, "d", std::chrono::seconds(60), "");
  fs.StringVar(&s, "s", "", "");
  fs.StringSliceVar(&list, "l", {"a", "b"}, "");
  (void)fs.Parse(args);
  // Runs whether or not Parse succeeded. Lookup's result is dereferenced unchecked, so each name
  // here must be registered above.
  for (const char* name : {"b", "i", "i64", "u", "d", "s", "l"}) {
    (void)fs.Set(name, args.front());
    (void)fs.Lookup(name)->value->String();
  }
  return 0;
}
