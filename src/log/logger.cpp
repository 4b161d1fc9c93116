#include "log/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>

#include "core/mutex.h"
#include "log/syslog_output.h"

namespace ox::log {
namespace {

constexpr std::string_view kLevelNames[] = {
    "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE",
};

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The output logger. Process-wide because the log is: every thread writes
// through it and start-up points it at the file once. Created on first use
// and never destroyed, so threads that log while the process ends never
// meet a destroyed lock.
struct OutputState {
  Mutex mu;  // after SetLevelMutex()
  int flags GUARDED_BY(mu) = kFlagDate | kFlagTime;
  std::function<void(std::string_view)> write GUARDED_BY(mu) = WriteStderr;
};

OutputState& State() {
  static OutputState* const kState = new OutputState;
  return *kState;
}

// Serialises SetLevel; readers of the level take no lock. Taken before the
// output lock.
Mutex& SetLevelMutex() {
  static Mutex* const kMu = new Mutex;
  return *kMu;
}

std::string_view BaseName(const char* path) {
  std::string_view p = path ? path : "???";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void AppendOperand(std::string& out, const internal::Operand& op) {
  if (!op.append) {
    out += op.str;
    return;
  }
  try {
    op.append(op.ptr, out);
  } catch (const std::exception& e) {
    fmt::format_to(std::back_inserter(out), "<format error: {}>", e.what());
  }
}

void AppendOperands(std::string& out, const internal::Operand* first,
                    std::span<const internal::Operand> rest, bool ln) {
  const internal::Operand* prev = nullptr;
  auto one = [&](const internal::Operand& op) {
    if (prev && (ln || (!prev->is_string && !op.is_string))) out += ' ';
    AppendOperand(out, op);
    prev = &op;
  };
  if (first) one(*first);
  for (const auto& op : rest) one(op);
  if (ln) out += '\n';
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level >= static_cast<int>(std::size(kLevelNames))) {
    return "UNKNOWN";
  }
  return kLevelNames[level];
}

void SetLevel(int level) {
  MutexLock set_lock(SetLevelMutex());
  level =
      std::clamp(level, static_cast<int>(kDisabled), static_cast<int>(kSource));
  OutputState& s = State();
  MutexLock lock(s.mu);
  if (level == kSource) {
    internal::g_level.store(kDebug, std::memory_order_relaxed);
    s.flags |= kFlagShortFile;
  } else {
    internal::g_level.store(level, std::memory_order_relaxed);
    s.flags &= ~kFlagShortFile;
  }
}

int Flags() {
  OutputState& s = State();
  MutexLock lock(s.mu);
  return s.flags;
}

void Output(std::string_view text, const std::source_location& loc) {
  std::string line;
  line.reserve(text.size() + 64);
  OutputState& s = State();
  MutexLock lock(s.mu);
  if (s.flags & (kFlagDate | kFlagTime)) {
    // Taken under the lock so that stamps never go backwards in the output.
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    auto out = std::back_inserter(line);
    if (s.flags & kFlagDate) {
      fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday);
    }
    if (s.flags & kFlagTime) {
      fmt::format_to(out, "{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    }
  }
  if (s.flags & kFlagShortFile) {
    fmt::format_to(std::back_inserter(line),
                   "{}:{}: ", BaseName(loc.file_name()), loc.line());
  }
  line += text;
  if (!line.ends_with('\n')) line += '\n';
  s.write(line);
}

Error UseLogfile(const std::string& path, const Options& opts) {
  auto writer = LogFileWriter::New(path, opts);
  if (!writer) return writer.error();
  std::shared_ptr<LogFileWriter> w = std::move(*writer);
  OutputState& s = State();
  MutexLock lock(s.mu);
  // A failed write drops the line; the next line tries the file again.
  s.write = [w](std::string_view line) { (void)w->Write(line); };
  return Error();
}

Error UseSyslog(const std::string& tag) {
  return internal::UseSyslogAt(tag, SyslogSocketPath());
}

void UseWriter(std::function<void(std::string_view)> write) {
  OutputState& s = State();
  MutexLock lock(s.mu);
  s.write = std::move(write);
  s.flags |= kFlagDate | kFlagTime;
}

void UseStderr() { UseWriter(WriteStderr); }

namespace internal {

Error UseSyslogAt(const std::string& tag, const std::string& socket_path) {
  auto write = OpenSyslog(tag, socket_path);
  if (!write) return write.error();
  OutputState& s = State();
  MutexLock lock(s.mu);
  s.write = std::move(*write);
  s.flags &= ~(kFlagDate | kFlagTime);
  return Error();
}

void Emit(int level, std::string_view text, const std::source_location& loc) {
  fmt::memory_buffer buf;
  auto out = std::back_inserter(buf);
  if (Level() < kInfo) {
    fmt::format_to(out, "[{}] {}", LevelName(level), text);
  } else {
    fmt::format_to(out, "[{}] pid[{}] {}", LevelName(level), ::getpid(), text);
  }
  Output(std::string_view(buf.data(), buf.size()), loc);
}

void EmitFormatted(int level, fmt::string_view format, fmt::format_args args,
                   const std::source_location& loc) {
  fmt::memory_buffer buf;
  try {
    fmt::vformat_to(std::back_inserter(buf), format, args);
  } catch (const std::exception& e) {
    // Only a run-time format string or a throwing formatter gets here; the
    // line still says what was meant to be logged.
    buf.clear();
    fmt::format_to(std::back_inserter(buf), "{} <format error: {}>",
                   std::string_view(format.data(), format.size()), e.what());
  }
  Emit(level, std::string_view(buf.data(), buf.size()), loc);
}

void EmitOperands(int level, const FirstArg& first,
                  std::span<const Operand> rest, bool ln) {
  std::string text;
  AppendOperands(text, first.Operand(), rest, ln);
  Emit(level, text, first.Loc());
}

std::string JoinOperands(std::span<const Operand> ops, bool ln) {
  std::string text;
  AppendOperands(text, nullptr, ops, ln);
  return text;
}

}  // namespace internal
}  // namespace ox::log
