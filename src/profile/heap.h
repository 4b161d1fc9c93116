// Heap sampling inside operator new and delete (heap.cpp replaces them).
#pragma once

#include <string>

#include "core/error.h"

namespace ox::profile {

// Appends the heap profile: allocations sampled since the rate was set,
// and those of them still live.
Error WriteHeapProfile(std::string& out);

}  // namespace ox::profile
