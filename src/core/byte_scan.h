// Sixteen bytes a step over text, for the readers that look at every byte
// of an answer: where the vector unit is there (every x86-64), a block
// whose bytes all go on is passed in a few instructions. Each reader keeps
// its own word or byte loop for the tail and for other machines.
//
//   if (ScanBlocks(p, end, [](__m128i v) { return _mm_cmpeq_epi8(v, q); }))
//     return p;  // at the first byte the test flagged
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <bit>
#endif

namespace ox {

#if defined(__SSE2__)

// Moves `p` over the whole blocks of [p, end) in which `stops` flags no
// byte (0xff in its result marks a flagged byte). True with `p` at the
// first flagged byte; false with `p` where fewer than sixteen bytes are
// left.
template <typename Stops>
bool ScanBlocks(const char*& p, const char* end, Stops stops) {
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops(v)));
    if (mask != 0) {
      p += std::countr_zero(mask);
      return true;
    }
    p += 16;
  }
  return false;
}

// The bytes of `v` that `kept` does not flag: a stop test from a test of
// the bytes that go on.
inline __m128i NotFlagged(__m128i kept) {
  return _mm_andnot_si128(kept, _mm_set1_epi8(-1));
}

#endif

}  // namespace ox
