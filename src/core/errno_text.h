// System error texts as the agent's messages spell them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ox {

// The C library's text for errno `err` with the first letter in lower case
// unless the first word is an acronym: "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", as "open /var/log/x.log: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace ox
