#include "agent/identity.h"

#include <fmt/format.h>

#include "agent/buildinfo.h"

namespace ox::agent {

std::string BuildVersion() {
  return fmt::format("# Built {} with {} for {} at {}", OX_BUILD_DATE,
                     OX_BUILD_COMPILER, OX_BUILD_TARGET, OX_BUILD_REVISION);
}

const char kLicenseNotice[] =
    "ox-rivur-izodida, the Ombrivex DocumentDB control agent.\n"
    "Copyright (c) Ombrivex. All rights reserved.\n"
    "\n"
    "This program is licensed, not sold, to Ombrivex customers for use with\n"
    "the Ombrivex monitoring service under the terms of their subscription\n"
    "agreement. You may install and run it on systems that you operate to\n"
    "monitor resources covered by that agreement. You may not sell, rent or\n"
    "sublicense it, nor remove this notice.\n"
    "\n"
    "THE PROGRAM IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS\n"
    "OR IMPLIED. IN NO EVENT SHALL THE AUTHORS BE LIABLE FOR ANY CLAIM,\n"
    "DAMAGES OR OTHER LIABILITY ARISING FROM THE USE OF THE PROGRAM.";

}  // namespace ox::agent
