// A configuration file's content as the option registry reads it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/registry.h"

// Registers options of several value kinds, then reads the input as a JSON configuration and
// renders the result. Both outcomes are discarded, so the target looks for crashes rather than for
// wrong values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Declared before cfg, so the variables outlive the flag set that is given their addresses.
  uint64_t host_id = 0;
  int64_t level = 0;
  std::chrono::nanoseconds poll{0};
  std::string proxy, token;
  std::vector<std::string> aggr;
  bool dry = false;
  ox::config::Config cfg;
  cfg.name = "fuzz";
  cfg.Init();
  ox::config::FlagSet& fs = cfg.Flags();
  fs.Uint64Var(&host_id, "host-id", 0, "");
  fs.IntVar(&level, "log-level", 4, "");
  fs.DurationVar(&poll, "poll-interval", std::chrono::seconds(60), "");
  fs.StringVar(&proxy, "proxy-uri", "", "");
  fs.StringVar(&token, "api-token", "", "");
  fs.StringSliceVar(&aggr, "aggr-uri", {"a"}, "");
  fs.BoolVar(&dry, "dry-run", false, "");
  (void)cfg.ReadJsonBuffer(text);
  (void)cfg.CurrentConfig();
  return 0;
}
