#include "core/exit.h"

#include <cstdio>
#include <cstdlib>

namespace ox {

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace ox
