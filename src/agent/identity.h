// Who this program is: fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace ox::agent {

inline constexpr std::string_view kName = "ox-rivur-izodida";
inline constexpr std::string_view kVersion = "1.0.0";

// "# Built <date> with <compiler> for <os>/<arch> at <40-hex revision>".
// The check-in takes the text after the last blank as the revision.
std::string BuildVersion();

// The usage terms printed for --license.
extern const char kLicenseNotice[];

}  // namespace ox::agent
