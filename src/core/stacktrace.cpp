#include "core/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#if OX_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace ox {
namespace {

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

#if OX_HAVE_LIBBACKTRACE
// One state for the process: it reads the executable's debug information on
// first use and keeps it, so only the first crash report or profile pays.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct PcInfo {
  std::vector<StackFrame>* out;
  StackFrame base;
  bool found = false;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line,
             const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (function == nullptr && file == nullptr) return 0;
  StackFrame f = info->base;
  f.function = Demangle(function);
  if (file != nullptr) f.file = file;
  f.line = line;
  info->out->push_back(std::move(f));
  info->found = true;
  return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* symname, uintptr_t,
               uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}
#endif

}  // namespace

namespace {

struct Walk {
  void** pcs;
  int skip;  // frames still to leave out, this function's own first
  int max;
  int n = 0;
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  if (w->n >= w->max) return _URC_END_OF_STACK;
  const std::uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  w->pcs[w->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

}  // namespace

// Never inlined: callers count on its own frame being the one to drop.
// The unwinder is called directly rather than through the C library's
// backtrace(), which sanitizers wrap in a frame of their own.
[[gnu::noinline]] int CaptureStack(void** pcs, int max, int skip) {
  if (max <= 0) return 0;
  Walk w{pcs, skip + 1, max};
  _Unwind_Backtrace(OnFrame, &w);
  return w.n;
}

void WarmUpStackCapture() {
  void* pcs[1];
  CaptureStack(pcs, 1);
}

std::vector<StackFrame> Symbolize(std::span<void* const> pcs) {
  std::vector<StackFrame> out;
  out.reserve(pcs.size());
  for (void* p : pcs) {
    auto pc = reinterpret_cast<std::uintptr_t>(p);
    StackFrame base;
    base.pc = pc;
    // A return address is one past the call; its call site is one before.
    std::uintptr_t lookup = pc > 0 ? pc - 1 : pc;
    Dl_info dl{};
    if (::dladdr(reinterpret_cast<void*>(lookup), &dl) != 0) {
      if (dl.dli_fname != nullptr) base.module = dl.dli_fname;
      base.module_offset = pc - reinterpret_cast<std::uintptr_t>(dl.dli_fbase);
    }
#if OX_HAVE_LIBBACKTRACE
    if (backtrace_state* state = State()) {
      // The symbol table gives the qualified name of the function that
      // holds the address; line information gives the positions, inlined
      // ones first, with unqualified names.
      backtrace_syminfo(
          state, lookup, OnSymInfo, [](void*, const char*, int) {},
          &base.function);
      size_t first = out.size();
      PcInfo info{&out, base};
      backtrace_pcinfo(
          state, lookup, OnPcInfo, [](void*, const char*, int) {}, &info);
      if (info.found) {
        if (!base.function.empty()) out.back().function = base.function;
        for (size_t i = first; i < out.size(); ++i)
          if (out[i].function.empty()) out[i].function = base.function;
        continue;
      }
    }
#endif
    if (base.function.empty() && dl.dli_sname != nullptr)
      base.function = Demangle(dl.dli_sname);
    out.push_back(std::move(base));
  }
  return out;
}

std::string FormatStack(std::span<void* const> pcs) {
  std::string text;
  int i = 0;
  for (const StackFrame& f : Symbolize(pcs)) {
    fmt::format_to(std::back_inserter(text), "#{} {}", i++,
                   f.function.empty() ? "??" : f.function);
    if (!f.file.empty()) {
      fmt::format_to(std::back_inserter(text), " at {}:{}", f.file, f.line);
    } else if (!f.module.empty()) {
      fmt::format_to(std::back_inserter(text), " in {}+{:#x}", f.module,
                     f.module_offset);
    } else {
      fmt::format_to(std::back_inserter(text), " at {:#x}", f.pc);
    }
    text += '\n';
  }
  return text;
}

std::string CurrentStack() {
  void* pcs[kMaxStackFrames];
  int n = CaptureStack(pcs, kMaxStackFrames, 1);
  return FormatStack({pcs, size_t(n)});
}

}  // namespace ox
