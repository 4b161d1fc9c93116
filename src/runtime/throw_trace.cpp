// Keeps the stack of each thrown exception, so that a crash report shows
// where the failure happened rather than where it was caught.
//
// Every throw goes through the C++ runtime's __cxa_throw; the definition
// below takes precedence over the runtime's (the executable comes first in
// symbol lookup), records the thrower's return addresses in a small
// per-thread ring and hands over to the runtime's own. Capturing costs a
// stack walk per throw, which the agent can afford: it throws only on
// failures, never in its steady loop.
//
// This file must not include <cxxabi.h>: the definition would then have to
// repeat the runtime's exact declaration, which differs between runtimes.
#include "runtime/throw_trace.h"

#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

#include "core/stacktrace.h"

namespace ox::runtime {
namespace {

struct ThrowRecord {
  const void* object = nullptr;
  int n = 0;
  void* pcs[kMaxStackFrames];
};

// A few records, so that an exception thrown and caught while another is in
// flight (in a destructor during unwinding, say) does not hide the first.
constexpr int kRecords = 4;
struct ThrowRing {
  ThrowRecord records[kRecords];
  unsigned next = 0;
};
thread_local ThrowRing t_ring;

}  // namespace

bool ThrownStack(const void* object, std::string* out) {
  ThrowRing& ring = t_ring;
  for (int i = 1; i <= kRecords; ++i) {
    const ThrowRecord& r = ring.records[(ring.next - unsigned(i)) % kRecords];
    if (r.n == 0) break;
    if (object == nullptr || r.object == object) {
      *out = FormatStack({r.pcs, size_t(r.n)});
      return true;
    }
  }
  return false;
}

[[gnu::noinline]] void RecordThrow(const void* object) {
  ThrowRing& ring = t_ring;
  ThrowRecord& r = ring.records[ring.next % kRecords];
  r.object = object;
  // Leaves out this function and the __cxa_throw below.
  r.n = CaptureStack(r.pcs, kMaxStackFrames, 2);
  ++ring.next;
}

}  // namespace ox::runtime

extern "C" {

using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                              void (*destroy)(void*)) {
  static const auto kReal =
      reinterpret_cast<CxaThrowFn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  ox::runtime::RecordThrow(object);
  if (kReal == nullptr) std::abort();
  kReal(object, type, destroy);
  __builtin_unreachable();
}

}  // extern "C"
