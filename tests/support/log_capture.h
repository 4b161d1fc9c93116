// Collects what the levelled log writes while the object lives, and sends
// the log back to standard error afterwards:
//
//   LogCapture log;                       // the level stays as it is
//   LogCapture debug(log::kDebug);        // from DEBUG on, INFO again after
//   ...
//   EXPECT_EQ(log.Count("WARN", "can't update tags: HTTP 204"), 1);
//   EXPECT_TRUE(log.WaitFor("INFO", "sending 3 variables to API"));
//   EXPECT_EQ(log.Containing("s3cr3t"), 0);
//
// A line as written is "<date> <time> [LEVEL] pid[N] message\n"; Lines()
// gives each as its level and message.
//
// Thread safety: the log may write from any thread; every accessor may be
// called while it does. One capture at a time: the log has one output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"

namespace ox::testsupport {

struct LogLine {
  std::string level;  // "INFO"
  std::string text;   // without date, time, level tag and pid
};

// `line` as written by the log, taken apart.
LogLine ParseLogLine(std::string_view line);

class LogCapture {
 public:
  LogCapture();
  // Sets the log's level to `level` while it lives; INFO afterwards.
  explicit LogCapture(int level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines as written, each with its "\n".
  std::vector<std::string> Raw() const EXCLUDES(mu_);
  // All lines as written, in one string.
  std::string Text() const EXCLUDES(mu_);
  std::vector<LogLine> Lines() const EXCLUDES(mu_);
  // The messages alone.
  std::vector<std::string> Texts() const EXCLUDES(mu_);
  // Each line as "LEVEL message".
  std::vector<std::string> Tagged() const EXCLUDES(mu_);

  // Lines of `level` ("INFO", "WARN") whose message is exactly `text`.
  int Count(std::string_view level, std::string_view text) const EXCLUDES(mu_);
  // Lines that contain `part` anywhere, date and level tag included.
  int Containing(std::string_view part) const EXCLUDES(mu_);
  // Waits until a line of `level` with the message `text` was written.
  bool WaitFor(std::string_view level, std::string_view text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const
      EXCLUDES(mu_);

  void Clear() EXCLUDES(mu_);

 private:
  void Attach();

  const std::optional<int> level_;
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace ox::testsupport
