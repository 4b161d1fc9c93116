/*
 * Redirects the log's output into a vector of lines and answers questions about them. The writer
 * set by Attach appends under mu_. Raw copies the vector under that lock, and Lines, Texts, Tagged
 * and Count parse such a copy, so parsing does not hold up a thread that logs. WaitFor polls Count
 * until the line turns up.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "log/logger.h"
#include "support/eventually.h"

namespace ox::testsupport {

LogLine ParseLogLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // The first "[" and the first "] " after it enclose the level: "D T [WARN] pid[7] hi\n" gives
  // "WARN" and, once the pid tag is cut, "hi".
  const size_t open = line.find('[');
  const size_t close = line.find("] ", open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    // A line without a level tag is kept whole under an empty level.
    return {"", std::string(line)};
  }
  LogLine out{std::string(line.substr(open + 1, close - open - 1)), ""};
  std::string_view rest = line.substr(close + 2);
  if (rest.starts_with("pid[")) {
    const size_t end = rest.find("] ");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  out.text = std::string(rest);
  return out;
}

LogCapture::LogCapture() { Attach(); }

LogCapture::LogCapture(int level) : level_(level) {
  log::SetLevel(level);
  Attach();
}

LogCapture::~LogCapture() {
  // The installed writer captures this, so it must be replaced before lines_ and mu_ are
  // destroyed.
  log::UseStderr();
  if (level_) log::SetLevel(log::kInfo);
}

void LogCapture::Attach() {
  log::UseWriter([this](std::string_view line) {
    MutexLock lock(mu_);
    lines_.emplace_back(line);
  });
}

std::vector<std::string> LogCapture::Raw() const {
  MutexLock lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::string all;
  for (const std::string& l : Raw()) all += l;
  return all;
}

std::vector<LogLine> LogCapture::Lines() const {
  std::vector<LogLine> out;
  for (const std::string& l : Raw()) out.push_back(ParseLogLine(l));
  return out;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  for (LogLine& l : Lines()) out.push_back(std::move(l.text));
  return out;
}

std::vector<std::string> LogCapture::Tagged() const {
  std::vector<std::string> out;
  for (const LogLine& l : Lines()) out.push_back(l.level + " " + l.text);
  return out;
}

int LogCapture::Count(std::string_view level, std::string_view text) const {
  const std::vector<LogLine> lines = Lines();
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(),
      [&](const LogLine& l) { return l.level == level && l.text == text; }));
}

// Searches the raw lines in place under the lock; a line holding the part twice still counts once.
int LogCapture::Containing(std::string_view part) const {
  MutexLock lock(mu_);
  return static_cast<int>(std::count_if(
      lines_.begin(), lines_.end(),
      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

bool LogCapture::WaitFor(std::string_view level, std::string_view text,
                         std::chrono::milliseconds limit) const {
  return Eventually([&] { return Count(level, text) > 0; }, limit);
}

void LogCapture::Clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

}  // namespace ox::testsupport
