// Routes the allocations of the C and C++ libraries the agent links
// (OpenSSL, pugixml) through the heap sampler, so that heap profiles show
// them too. zlib takes its allocator per stream: the agent's streams
// (core/gzip.cpp) allocate through operator new, which the sampler sees.
#pragma once

namespace ox::profile {

// Must run before the libraries allocate anything (first thing in main):
// OpenSSL refuses new memory functions once it has allocated. Returns false
// when OpenSSL refused; pugixml's hooks are set either way.
bool InstallLibraryAllocators();

}  // namespace ox::profile
