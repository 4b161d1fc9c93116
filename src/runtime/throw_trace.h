// The stacks of exceptions at the place they were thrown (see
// throw_trace.cpp for how they are kept).
#pragma once

#include <string>

namespace ox::runtime {

// Formats the stack recorded when `object` (the thrown object's address,
// as dynamic_cast<const void*> gives it) was thrown on the calling thread;
// with a null `object`, the latest throw. False when none is recorded.
bool ThrownStack(const void* object, std::string* out);

// Records the calling thread's stack for `object`. Called by the throw hook.
void RecordThrow(const void* object);

}  // namespace ox::runtime
