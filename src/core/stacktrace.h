// Stack capture and symbolisation for crash reports and profiles.
//
// Capturing is cheap and separate from symbolising, so a crash guard can
// keep the return addresses of the place where an exception was thrown and
// turn them into names only if the process is going to report them:
//
//   void* pcs[kMaxStackFrames];
//   int n = ox::CaptureStack(pcs, kMaxStackFrames, /*skip=*/0);
//   std::string text = ox::FormatStack({pcs, size_t(n)});
//
// Symbols come from the executable's own debug information and symbol table
// (file and line where the build carries them, function names at least),
// then from the dynamic symbols of shared libraries; a frame that cannot be
// named prints as its module and offset.
//
// Thread safety: every function may be called from any thread.
// CaptureStack is async-signal-safe once WarmUpStackCapture has run (the
// first unwind may load the unwinder library); symbolising is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ox {

inline constexpr int kMaxStackFrames = 64;

// Fills `pcs` with up to `max` return addresses of the calling thread,
// innermost first, leaving out this function and `skip` more callers.
// Returns the number written.
int CaptureStack(void** pcs, int max, int skip = 0);

// Loads what the first CaptureStack would, so that later captures (from a
// signal handler, say) do not.
void WarmUpStackCapture();

// One source position of a return address. An address inside inlined code
// yields several, innermost first; all share `pc`.
struct StackFrame {
  std::uintptr_t pc = 0;
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when the build has no line information
  int line = 0;
  std::string module;  // the executable or shared object holding `pc`
  std::uintptr_t module_offset = 0;
};

// The source positions of each address. Return addresses point after the
// call, so positions are looked up for pc - 1.
std::vector<StackFrame> Symbolize(std::span<void* const> pcs);

// One line per position: "#<i> <function> at <file>:<line>", with the
// module and offset in place of what is unknown.
std::string FormatStack(std::span<void* const> pcs);

// The calling thread's stack, formatted, without this function.
std::string CurrentStack();

}  // namespace ox
