// Logging from many threads at once; also built under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace ox::log {
namespace {

TEST(LoggerThreadsTest, LinesStayWholeWhileTheLevelChanges) {
  std::vector<std::string> lines;  // appended under the output lock
  UseWriter([&lines](std::string_view l) { lines.emplace_back(l); });
  SetLevel(kInfo);

  constexpr int kThreads = 4, kLines = 200;
  std::atomic<bool> stop{false};
  std::thread flipper([&stop] {
    // Switching between DEBUG and SOURCE changes the flags under the lock
    // while lines are being written; INFO lines are written either way.
    while (!stop.load()) {
      SetLevel(kSource);
      SetLevel(kDebug);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        Printf("thread {} line {}", t, i);
        Println("thread", t, "line", i);
      }
    });
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  flipper.join();
  UseStderr();
  SetLevel(kInfo);

  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kLines));
  const std::regex whole(
      R"(^[0-9/]{10} [0-9:]{8} (logger_threads_test\.cpp:\d+: )?)"
      R"(\[INFO\] pid\[)" +
      std::to_string(::getpid()) + R"(\] thread \d line \d+\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace ox::log
