// A log file that rotates by size into minute-stamped backups.
//
// LogFileWriter appends to one named file. Before every write it looks the
// path up by name, so an outside tool that moves or deletes the file is
// noticed at the next line and the file is created afresh. When a write would
// make the file larger than max_size, the file is first renamed to a backup
// "<name>.YYYYMMDD.HHMM" (rotation time in UTC; ".1", ".2", ... for further
// rotations in the same minute, continuing the numbering found on disk after
// a restart) and at most max_backups backups are kept. Only a regular file
// is written: anything else at the path (a FIFO, a device) fails the open,
// which never waits.
//
//   auto w = LogFileWriter::New("/var/log/x.log",
//                               {.max_size = 50'000'000, .max_backups = 5});
//   if (!w) return w.error();
//   (*w)->Write("line\n");
//
// Thread safety: none. The logger is the single caller and serialises its
// writes under its own lock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ox::log {

struct Options {
  int64_t max_size = 0;         // bytes; 0 or less switches rotation off
  int max_backups = 0;          // below 1: backups are never deleted
  bool capture_stderr = false;  // point fd 2 at the file on every (re)open
  bool capture_stdout = false;  // point fd 1 at the file on every (re)open
};

// One backup: ts is "YYYYMMDD.HHMM", index 0 for the first backup of that
// minute.
struct BackupInfo {
  std::string ts;
  int index = 0;
};

class LogFileWriter {
 public:
  // Builds the writer and opens (creating with mode 0640) the file, as a
  // write of 0 bytes would. Backups are stamped with `clock`'s wall time.
  // REQUIRES: `clock` outlives the writer.
  static Result<std::unique_ptr<LogFileWriter>> New(
      std::string file_name, const Options& opts, Clock& clock = Clock::Real());

  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Checks the file (reopen after an outside move, rotation when the write
  // would pass max_size), then appends all of `bytes`. Returns the count
  // written, or the error of opening or writing; the next write tries again.
  Result<size_t> Write(std::string_view bytes);

  // Closes the file; a later Write opens it again. The error "invalid
  // argument" when no file is open.
  Error Close();

  const std::string& FileName() const { return file_name_; }

  // The backups on disk, newest first: larger ts first, equal ts by larger
  // index first. Files whose suffix is not "YYYYMMDD.HHMM[.N]" are ignored.
  std::vector<BackupInfo> Backups() const;

  // The path of a backup: file_name_ + "." + ts [+ "." + index when > 0].
  std::string BackupName(const BackupInfo& b) const;

 private:
  LogFileWriter(std::string file_name, const Options& opts, Clock& clock);

  Error CheckFile(size_t n);
  void Rotate(std::chrono::system_clock::time_point now);
  void CloseFile();

  const std::string file_name_;
  const Options opts_;
  Clock& clock_;
  int fd_ = -1;
  struct stat stat_ {};                   // of the open file, taken at open
  std::optional<BackupInfo> last_backup_;  // newest backup this writer knows
};

}  // namespace ox::log
