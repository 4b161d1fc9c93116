#include "runtime/fatal.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "log/logger.h"

namespace ox::runtime {
namespace {

TEST(FatalExitDeathTest, WritesTaggedLineAndExitsWithCode) {
  EXPECT_EXIT(Fatalln(3, "api-token flag required."), ::testing::ExitedWithCode(3),
              "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$");
  EXPECT_EXIT(Fatalln(4, "bad proxy:", Error("unknown scheme ftp")),
              ::testing::ExitedWithCode(4), "\\] bad proxy: unknown scheme ftp\n$");
}

TEST(FatalExitDeathTest, LevelZeroWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        log::SetLevel(0);
        Fatalln(7, "failed to get config from the API:", "x");
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(CrashGuardDeathTest, ExceptionOnTheMainTaskExits125WithStack) {
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom .*\n");
  EXPECT_EXIT(
      {
        InstallCrashGuard();
        std::terminate();
      },
      ::testing::ExitedWithCode(125), "PANIC: terminate called");
}

}  // namespace
}  // namespace ox::runtime
