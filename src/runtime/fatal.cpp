/*
 * Turns an exception or a bare std::terminate into a logged panic with a stack. The terminate
 * handler rethrows the current exception only to learn its type, then passes it to
 * PanicOnException.
 */
#include "runtime/fatal.h"

#include <exception>

#include "core/stacktrace.h"
#include "log/fatal.h"
#include "runtime/throw_trace.h"

namespace ox::runtime {

std::string ExceptionStackTrace(const std::exception* e) {
  std::string stack;
  // Yields the address of the complete object, which can differ from that of its std::exception
  // base.
  const void* object = e ? dynamic_cast<const void*>(e) : nullptr;
  if (ThrownStack(object, &stack)) return stack;
  return CurrentStack();
}

void PanicOnException(const std::exception* e,
                      const std::source_location& loc) {
  log::PanicWithStack(e ? e->what() : "unknown exception",
                      ExceptionStackTrace(e), loc);
}

void InstallCrashGuard() {
  // Loaded now rather than while the process is failing.
  WarmUpStackCapture();
  std::set_terminate([] {
    const auto loc = std::source_location::current();
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        PanicOnException(&e, loc);
      } catch (...) {
        PanicOnException(nullptr, loc);
      }
    }
    // Reached when no exception is being handled; both catch branches above end the process.
    log::Panic("terminate called", loc);
  });
}

}  // namespace ox::runtime
