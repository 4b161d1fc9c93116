#include "log/logfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>

#include "core/errno_text.h"
#include "core/file.h"

namespace ox::log {
namespace {

// The file name is taken literally, so any glob metacharacter in it (a log
// directory named "logs[1]") is escaped before the pattern is appended.
std::string GlobEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string MinuteStamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

bool NewerFirst(const BackupInfo& a, const BackupInfo& b) {
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.index > b.index;
}

}  // namespace

LogFileWriter::LogFileWriter(std::string file_name, const Options& opts,
                             Clock& clock)
    : file_name_(std::move(file_name)), opts_(opts), clock_(clock) {}

LogFileWriter::~LogFileWriter() { CloseFile(); }

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(std::string file_name,
                                                          const Options& opts,
                                                          Clock& clock) {
  std::unique_ptr<LogFileWriter> w(
      new LogFileWriter(std::move(file_name), opts, clock));
  if (Error err = w->CheckFile(0)) return Unexpected(err);
  return w;
}

Result<size_t> LogFileWriter::Write(std::string_view bytes) {
  if (Error err = CheckFile(bytes.size())) return Unexpected(err);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", file_name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error LogFileWriter::Close() {
  if (fd_ < 0) return Error("invalid argument");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", file_name_, errno);
  return Error();
}

void LogFileWriter::CloseFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error LogFileWriter::CheckFile(size_t n) {
  if (fd_ >= 0) {
    // By name, not through the descriptor: a moved or deleted file still
    // answers fstat, but the next line belongs in a new file at the path.
    struct stat st {};
    if (::stat(file_name_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev ||
        st.st_ino != stat_.st_ino) {
      CloseFile();
    } else if (opts_.max_size > 0 &&
               opts_.max_size < static_cast<int64_t>(n) + st.st_size) {
      CloseFile();
      Rotate(clock_.Now());
    }
  }
  if (fd_ >= 0) return Error();

  // This runs under the logger's lock, so the open must not wait: a FIFO
  // put in the file's place would otherwise stall every thread that logs.
  auto f = OpenRegularFile(file_name_, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!f) return f.error().error;
  fd_ = f->fd;
  stat_ = f->st;
  // On every (re)open, so whatever the process prints follows the live file.
  if (opts_.capture_stderr) ::dup2(fd_, STDERR_FILENO);
  if (opts_.capture_stdout) ::dup2(fd_, STDOUT_FILENO);
  return Error();
}

void LogFileWriter::Rotate(std::chrono::system_clock::time_point now) {
  std::vector<BackupInfo> list;
  if (opts_.max_backups >= 1) {
    list = Backups();
    // Keep max_backups-1 so that max_backups exist once this one is added.
    if (list.size() >= static_cast<size_t>(opts_.max_backups)) {
      for (size_t i = static_cast<size_t>(opts_.max_backups) - 1;
           i < list.size(); ++i) {
        ::unlink(BackupName(list[i]).c_str());
      }
    }
  }

  BackupInfo next{MinuteStamp(now), 0};
  if (!last_backup_) {
    // First rotation since start: continue the numbering found on disk, so a
    // restart within the same minute does not overwrite a backup.
    if (opts_.max_backups < 1) list = Backups();
    last_backup_ = list.empty() ? BackupInfo{} : list.front();
  }
  if (last_backup_->ts == next.ts) {
    next.index = last_backup_->index + 1;
  }
  last_backup_ = next;

  // A failed rename leaves the file in place; the reopen below appends to it.
  std::rename(file_name_.c_str(), BackupName(next).c_str());
}

std::string LogFileWriter::BackupName(const BackupInfo& b) const {
  if (b.index > 0) return fmt::format("{}.{}.{}", file_name_, b.ts, b.index);
  return fmt::format("{}.{}", file_name_, b.ts);
}

std::vector<BackupInfo> LogFileWriter::Backups() const {
  static const std::regex kSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  std::vector<BackupInfo> out;
  const std::string prefix = file_name_ + ".";
  const std::string pattern = GlobEscape(prefix) + "????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return out;
  }
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    std::string_view path = g.gl_pathv[i];
    if (!path.starts_with(prefix)) continue;
    std::string suffix(path.substr(prefix.size()));
    if (!std::regex_match(suffix, kSuffix)) continue;
    BackupInfo b;
    b.ts = suffix.substr(0, 13);  // eight digits, dot, four digits
    if (suffix.size() > 13) {
      const char* first = suffix.data() + 14;
      const char* last = suffix.data() + suffix.size();
      auto [ptr, ec] = std::from_chars(first, last, b.index);
      if (ec != std::errc() || ptr != last) continue;  // e.g. out of range
    }
    out.push_back(std::move(b));
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end(), NewerFirst);
  return out;
}

}  // namespace ox::log
