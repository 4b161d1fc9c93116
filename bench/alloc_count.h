// Counting replacements of the global allocation functions, for benchmarks
// that report heap allocations per operation. Counts are per thread, so the
// threads of an in-process peer do not add to them. Include in exactly one
// source file of a benchmark program.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace ox::bench {

// operator new calls made by this thread so far.
inline thread_local uint64_t t_operator_news = 0;

inline void* CountedAllocate(std::size_t n) {
  ++t_operator_news;
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}

inline void* CountedAllocateAligned(std::size_t n, std::align_val_t al) {
  ++t_operator_news;
  const auto a = static_cast<std::size_t>(al);
  // aligned_alloc wants a size that is a multiple of the alignment.
  n = (n + a - 1) / a * a;
  if (n == 0) n = a;
  if (void* p = std::aligned_alloc(a, n)) return p;
  throw std::bad_alloc();
}

}  // namespace ox::bench

void* operator new(std::size_t n) { return ox::bench::CountedAllocate(n); }
void* operator new[](std::size_t n) { return ox::bench::CountedAllocate(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  return ox::bench::CountedAllocateAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al) {
  return ox::bench::CountedAllocateAligned(n, al);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
