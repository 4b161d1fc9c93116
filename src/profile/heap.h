// Heap sampling inside operator new and delete (heap.cpp replaces them).
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace ox::profile {

// malloc, realloc and free that take part in heap sampling, for the C
// libraries' allocator hooks (libhooks.cpp).
void* SampledMalloc(size_t size);
void* SampledRealloc(void* p, size_t size);
void SampledFree(void* p);

// Appends the heap profile: allocations sampled since the rate was set,
// and those of them still live.
Error WriteHeapProfile(std::string& out);

}  // namespace ox::profile
