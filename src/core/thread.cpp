#include "core/thread.h"

#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif

#include <mutex>

namespace ox {
namespace {

// Enough for every thread the agent starts in its life; a runaway creator
// cannot make the record grow without bound.
constexpr size_t kMaxCreations = 4096;

std::mutex& CreationsMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<ThreadCreation>& Creations() {
  static auto* v = new std::vector<ThreadCreation>;
  return *v;
}

}  // namespace

void RecordThreadCreation(std::string_view name) {
  void* pcs[kMaxStackFrames];
  // Leaves out this function; StartThread is inlined into its caller.
  const int n = CaptureStack(pcs, kMaxStackFrames, 0);
  ThreadCreation c{std::vector<void*>(pcs, pcs + n), std::string(name)};
  std::lock_guard lock(CreationsMu());
  if (Creations().size() < kMaxCreations) Creations().push_back(std::move(c));
}

std::vector<ThreadCreation> ThreadCreations() {
  std::lock_guard lock(CreationsMu());
  return Creations();
}

void SetThreadName(const std::string& name) {
  const std::string cut = name.substr(0, 15);
#if defined(__FreeBSD__)
  pthread_set_name_np(pthread_self(), cut.c_str());
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace ox
