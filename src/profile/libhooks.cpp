#include "profile/libhooks.h"

#include <openssl/crypto.h>

#include <pugixml.hpp>

#include "profile/heap.h"

namespace ox::profile {
namespace {

void* CryptoMalloc(size_t size, const char*, int) {
  return SampledMalloc(size);
}
void* CryptoRealloc(void* p, size_t size, const char*, int) {
  return SampledRealloc(p, size);
}
void CryptoFree(void* p, const char*, int) { SampledFree(p); }

void* PugiAllocate(size_t size) { return SampledMalloc(size); }
void PugiDeallocate(void* p) { SampledFree(p); }

}  // namespace

bool InstallLibraryAllocators() {
  pugi::set_memory_management_functions(PugiAllocate, PugiDeallocate);
  return CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree) == 1;
}

}  // namespace ox::profile
