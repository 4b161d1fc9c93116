// The shared config and credentials files of the cloud SDKs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ini.h"

// Parses the input as INI text and, when that succeeds, builds the profiles from the sections and
// the order filled in by the same parse, then looks up one key in each profile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> order;
  auto sections = ox::cloud::ParseIni(text, "fuzz", &order);
  if (sections) {
    ox::cloud::IniSections profiles =
        ox::cloud::ConfigFileProfiles(*sections, order);
    for (const auto& [name, section] : profiles) {
      (void)ox::cloud::IniValue(section, "region");
    }
  }
  return 0;
}
