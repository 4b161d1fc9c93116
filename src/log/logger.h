// The process-wide levelled logger.
//
// Every line carries a level tag; lines above the current level are neither
// formatted nor written. At the default level a line reads
//   2024/05/01 10:00:00 [INFO] pid[123] registered 3 hosts
// and below INFO the process id is left out: "... [WARN] describe failed".
//
//   ox::log::Printf("registered {} hosts", n);        // {fmt} syntax
//   ox::log::Warnln("describe failed:", err);         // "a b c", single spaces
//   ox::log::Print("took ", ms, "ms");                // Go's Sprint spacing
//   ox::log::Fatalf("bad value for --x: {}", v);      // ends with exit code 1
//
// Source locations: at level SOURCE each line shows the caller's file base
// name and line ("main.cpp:42: "). The f-operations take the format string
// as a LocatedFormat, whose consteval constructor records the call site. The
// ln- and bare operations record it in the same way through their first
// parameter, a FirstArg: it converts implicitly from any operand, and its
// converting constructor takes std::source_location::current() as a default
// argument, which is evaluated where the call is written. With no operands
// at all the default FirstArg records the call site itself. FirstArg only
// refers to the operand; it is meant to live for the call and no longer.
//
// Thread safety: any thread may log at any time; each line is written whole
// under the output lock. SetLevel and the Use* output switches are start-up
// operations of the main thread.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <concepts>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/exit.h"
#include "log/logfile.h"

namespace ox::log {

enum LogLevel : int {
  kDisabled = 0,  // nothing is written, not even fatal lines
  kFatal,
  kError,
  kWarn,
  kInfo,
  kVerbose,
  kDebug,
  kSource,  // a setting only: DEBUG with source locations
};

// The exit code of the fatal operations.
inline constexpr int kFatalExitCode = 1;

// "DISABLED", "FATAL", ..., "SOURCE"; "UNKNOWN" outside 0..7.
std::string_view LevelName(int level);

// Clamps to 0..7. SOURCE stores DEBUG and switches source locations on; any
// other level is stored as it is and switches them off.
void SetLevel(int level);

namespace internal {
inline constinit std::atomic<int> g_level{kInfo};
}  // namespace internal

// The current level, 0..6 (SOURCE reads as DEBUG). Read without a lock.
inline int Level() { return internal::g_level.load(std::memory_order_relaxed); }

// Output flags: local date "2006/01/02 ", local time "15:04:05 ", and the
// caller's "file.cpp:12: ".
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagShortFile = 16;

// The output's current flags; date and time at start.
int Flags();

// Writes `text` as one line, whatever the level: date, time and `loc` as the
// flags say, then the text, then "\n" unless the text ends with one. For
// callers that tag their own lines ("[FATAL] pid[12] ...").
void Output(std::string_view text,
            const std::source_location& loc = std::source_location::current());

// Switches the output to the rotating log file at `path`, keeping the flags.
// On failure the error is returned and the current output stays.
Error UseLogfile(const std::string& path, const Options& opts = {});

// Switches the output to the local system log with `tag` and the process id,
// dropping the date and time flags (the system log stamps lines itself). An
// error, and the current output stays, when the system log is unreachable.
Error UseSyslog(const std::string& tag);

// Sends every line (ending in "\n") to `write`, with date and time flags on
// (the source flag keeps following the level). For tests and tools; `write`
// runs under the output lock.
void UseWriter(std::function<void(std::string_view)> write);

// Back to standard error (fd 2) with date and time, as at start.
void UseStderr();

// A {fmt} format string checked at compile time, with the location of the
// call that wrote it. fmt::runtime(s) is accepted for formats known only at
// run time; a bad one logs the format and the error instead of throwing.
template <typename... Args>
struct LocatedFormat {
  template <typename S>
  requires std::convertible_to<const S&, fmt::string_view>
  consteval LocatedFormat(
      const S& s, std::source_location l = std::source_location::current())
      : str(s), loc(l) {}
  LocatedFormat(fmt::basic_runtime<char> r,
                std::source_location l = std::source_location::current())
      : str(r), loc(l) {}

  fmt::format_string<Args...> str;
  std::source_location loc;
};

template <typename... Args>
using FormatArg = LocatedFormat<std::type_identity_t<Args>...>;

namespace internal {

// One operand of the ln- and bare operations, type-erased so that nothing
// is formatted until the level has been checked.
struct Operand {
  std::string_view str;  // the text of a string operand
  const void* ptr = nullptr;
  void (*append)(const void*, std::string&) = nullptr;  // null for strings
  bool is_string = false;
};

template <typename T>
void AppendFormatted(const void* p, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
}

template <typename T>
Operand MakeOperand(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> ||
                std::is_same_v<D, std::string_view>) {
    return {std::string_view(v), nullptr, nullptr, true};
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>,
                                      char>) {
    return {std::string_view(v), nullptr, nullptr, true};
  } else if constexpr (std::is_same_v<D, const char*> ||
                       std::is_same_v<D, char*>) {
    return {v ? std::string_view(v) : std::string_view("<nil>"), nullptr,
            nullptr, true};
  } else {
    static_assert(fmt::is_formattable<T>::value,
                  "operand has no fmt::formatter");
    return {{}, &v, &AppendFormatted<T>, false};
  }
}

struct NoOperand {};

}  // namespace internal

inline constexpr internal::NoOperand kNoOperand{};

// The first parameter of the ln- and bare operations: the first operand (if
// any) and the location of the call.
class FirstArg {
 public:
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, FirstArg> &&
           !std::same_as<std::remove_cvref_t<T>, internal::NoOperand>)
      FirstArg(const T& v,
               std::source_location loc = std::source_location::current())
      : op_(internal::MakeOperand(v)), present_(true), loc_(loc) {}
  FirstArg(internal::NoOperand, std::source_location loc) : loc_(loc) {}

  const internal::Operand* Operand() const { return present_ ? &op_ : nullptr; }
  const std::source_location& Loc() const { return loc_; }

 private:
  internal::Operand op_;
  bool present_ = false;
  std::source_location loc_;
};

namespace internal {

// UseSyslog with the probe aimed at `socket_path` (tests use their own
// socket).
Error UseSyslogAt(const std::string& tag, const std::string& socket_path);

// Tags `text` with the level name (and the process id when the current
// level is INFO or above) and hands it to Output.
void Emit(int level, std::string_view text, const std::source_location& loc);
void EmitFormatted(int level, fmt::string_view format, fmt::format_args args,
                   const std::source_location& loc);
// ln: operands joined by single spaces plus "\n"; otherwise Go's Sprint.
void EmitOperands(int level, const FirstArg& first,
                  std::span<const Operand> rest, bool ln);
std::string JoinOperands(std::span<const Operand> ops, bool ln);

template <typename... Args>
void Ln(int level, const FirstArg& first, const Args&... rest) {
  if constexpr (sizeof...(Args) == 0) {
    EmitOperands(level, first, {}, true);
  } else {
    const Operand ops[] = {MakeOperand(rest)...};
    EmitOperands(level, first, ops, true);
  }
}

template <typename... Args>
void Bare(int level, const FirstArg& first, const Args&... rest) {
  if constexpr (sizeof...(Args) == 0) {
    EmitOperands(level, first, {}, false);
  } else {
    const Operand ops[] = {MakeOperand(rest)...};
    EmitOperands(level, first, ops, false);
  }
}

}  // namespace internal

// Go's Sprint and Sprintln over {fmt}'s "{}" form of each operand: Sprint
// puts a space between two operands only when neither is a string; Sprintln
// puts one between all and ends with "\n".
template <typename... Args>
std::string Sprint(const Args&... args) {
  const internal::Operand ops[] = {internal::MakeOperand(args)...,
                                   internal::Operand{}};
  return internal::JoinOperands({ops, sizeof...(Args)}, false);
}
template <typename... Args>
std::string Sprintln(const Args&... args) {
  const internal::Operand ops[] = {internal::MakeOperand(args)...,
                                   internal::Operand{}};
  return internal::JoinOperands({ops, sizeof...(Args)}, true);
}

// The logging operations. f: {fmt} format and arguments; ln: operands
// joined by single spaces, then "\n"; bare: Go's Sprint spacing. Nothing is
// formatted when the current level is below the operation's level.

// DEBUG (6).
template <typename... Args>
void Debugf(FormatArg<Args...> f, Args&&... args) {
  if (Level() < kDebug) return;
  internal::EmitFormatted(kDebug, f.str, fmt::make_format_args(args...), f.loc);
}
template <typename... Args>
void Debugln(FirstArg first = FirstArg(kNoOperand,
                                       std::source_location::current()),
             const Args&... rest) {
  if (Level() < kDebug) return;
  internal::Ln(kDebug, first, rest...);
}

// WARN (3).
template <typename... Args>
void Warnf(FormatArg<Args...> f, Args&&... args) {
  if (Level() < kWarn) return;
  internal::EmitFormatted(kWarn, f.str, fmt::make_format_args(args...), f.loc);
}
template <typename... Args>
void Warnln(FirstArg first = FirstArg(kNoOperand,
                                      std::source_location::current()),
            const Args&... rest) {
  if (Level() < kWarn) return;
  internal::Ln(kWarn, first, rest...);
}
template <typename... Args>
void Warn(FirstArg first = FirstArg(kNoOperand,
                                    std::source_location::current()),
          const Args&... rest) {
  if (Level() < kWarn) return;
  internal::Bare(kWarn, first, rest...);
}

// INFO (4).
template <typename... Args>
void Printf(FormatArg<Args...> f, Args&&... args) {
  if (Level() < kInfo) return;
  internal::EmitFormatted(kInfo, f.str, fmt::make_format_args(args...), f.loc);
}
template <typename... Args>
void Println(FirstArg first = FirstArg(kNoOperand,
                                       std::source_location::current()),
             const Args&... rest) {
  if (Level() < kInfo) return;
  internal::Ln(kInfo, first, rest...);
}
template <typename... Args>
void Print(FirstArg first = FirstArg(kNoOperand,
                                     std::source_location::current()),
           const Args&... rest) {
  if (Level() < kInfo) return;
  internal::Bare(kInfo, first, rest...);
}

// FATAL (1): write the line (nothing at level 0), then end the process with
// exit code 1 (FatalExit, core/exit.h); no shutdown sequence runs. The
// exit code is always 1: another one is runtime::Fatalln(code, ...)'s, and
// an integer first operand, which would only be logged as text
// (Fatalln(3, "x") writing "3 x" and exiting with 1), does not compile.
template <typename... Args>
[[noreturn]] void Fatalf(FormatArg<Args...> f, Args&&... args) {
  FatalExit(kFatalExitCode, [&] {
    if (Level() < kFatal) return;
    internal::EmitFormatted(kFatal, f.str, fmt::make_format_args(args...),
                            f.loc);
  });
}
template <typename... Args>
[[noreturn]] void Fatalln(
    FirstArg first = FirstArg(kNoOperand, std::source_location::current()),
    const Args&... rest) {
  FatalExit(kFatalExitCode, [&] {
    if (Level() >= kFatal) internal::Ln(kFatal, first, rest...);
  });
}
template <typename... Args>
[[noreturn]] void Fatal(
    FirstArg first = FirstArg(kNoOperand, std::source_location::current()),
    const Args&... rest) {
  FatalExit(kFatalExitCode, [&] {
    if (Level() >= kFatal) internal::Bare(kFatal, first, rest...);
  });
}
template <std::integral Code, typename... Args>
void Fatalln(Code, const Args&...) = delete;
template <std::integral Code, typename... Args>
void Fatal(Code, const Args&...) = delete;

// A logger object for components that take one: each operation forwards to
// the package operation of the same name. Source locations are those of the
// code calling the Logger, not of this forwarding layer.
struct Logger {
  template <typename... Args>
  void Debugf(FormatArg<Args...> f, Args&&... args) const {
    ::ox::log::Debugf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatArg<Args...> f, Args&&... args) const {
    ::ox::log::Warnf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Printf(FormatArg<Args...> f, Args&&... args) const {
    ::ox::log::Printf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatArg<Args...> f, Args&&... args) const {
    ::ox::log::Fatalf<Args...>(f, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void Debugln(FirstArg first = FirstArg(kNoOperand,
                                         std::source_location::current()),
               const Args&... rest) const {
    ::ox::log::Debugln(first, rest...);
  }
  template <typename... Args>
  void Warnln(FirstArg first = FirstArg(kNoOperand,
                                        std::source_location::current()),
              const Args&... rest) const {
    ::ox::log::Warnln(first, rest...);
  }
  template <typename... Args>
  void Warn(FirstArg first = FirstArg(kNoOperand,
                                      std::source_location::current()),
            const Args&... rest) const {
    ::ox::log::Warn(first, rest...);
  }
  template <typename... Args>
  void Println(FirstArg first = FirstArg(kNoOperand,
                                         std::source_location::current()),
               const Args&... rest) const {
    ::ox::log::Println(first, rest...);
  }
  template <typename... Args>
  void Print(FirstArg first = FirstArg(kNoOperand,
                                       std::source_location::current()),
             const Args&... rest) const {
    ::ox::log::Print(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(
      FirstArg first = FirstArg(kNoOperand, std::source_location::current()),
      const Args&... rest) const {
    ::ox::log::Fatalln(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(
      FirstArg first = FirstArg(kNoOperand, std::source_location::current()),
      const Args&... rest) const {
    ::ox::log::Fatal(first, rest...);
  }
  // As the package operations: an exit code here would only be text.
  template <std::integral Code, typename... Args>
  void Fatalln(Code, const Args&...) const = delete;
  template <std::integral Code, typename... Args>
  void Fatal(Code, const Args&...) const = delete;
};

}  // namespace ox::log

// A level prints as its name: fmt::format("{}", kWarn) == "WARN".
template <>
struct fmt::formatter<ox::log::LogLevel> : fmt::formatter<std::string_view> {
  auto format(ox::log::LogLevel l, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ox::log::LevelName(l), ctx);
  }
};
