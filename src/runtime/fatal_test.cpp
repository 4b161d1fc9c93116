/*
 * Checks the fatal exits by exit code and stderr text, and the stack lookup directly. EXPECT_EXIT
 * runs its statement in a child process, so a log level or terminate handler set inside it does
 * not reach the other tests.
 */
#include "runtime/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/stacktrace.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

TEST(FatalExitDeathTest, WritesTaggedLineAndExitsWithCode) {
  EXPECT_EXIT(Fatalln(3, "api-token flag required."),
              ::testing::ExitedWithCode(3),
              "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$");
  EXPECT_EXIT(Fatalln(4, "bad proxy:", Error("unknown scheme ftp")),
              ::testing::ExitedWithCode(4),
              "\\] bad proxy: unknown scheme ftp\n$");
}

TEST(FatalExitDeathTest, LevelZeroWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        log::SetLevel(0);
        Fatalln(7, "failed to get config from the API:", "x");
      },
      ::testing::ExitedWithCode(7), "^$");
}

// The literal 3 becomes an ExitCode at the call, and its default argument captures that place: the
// line names this file and not fatal.h.
TEST(FatalExitDeathTest, SourceLevelNamesTheCaller) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kSource);
        Fatalln(3, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3),
      "fatal_test.cpp:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] api-token flag "
      "required.\n$");
}

// Kept out of line so that it has a frame of its own for the stack checks to find.
[[gnu::noinline]] void ThrowFromDeepInside() {
  throw std::runtime_error("boom");
}

[[gnu::noinline]] void CatchAndThrowAnother() {
  try {
    throw std::logic_error("inner");
  } catch (const std::exception&) {
  }
}

TEST(CrashGuardTest, ReportsTheStackWhereTheExceptionWasThrown) {
  try {
    ThrowFromDeepInside();
  } catch (const std::exception& e) {
    // Another exception thrown and caught meanwhile does not hide it.
    CatchAndThrowAnother();
    // Asks by the address of e, which is still being handled; the inner exception is the later
    // throw but a different object.
    std::string stack = ExceptionStackTrace(&e);
    EXPECT_THAT(stack, ::testing::StartsWith("#0 "));
    EXPECT_THAT(stack, ::testing::HasSubstr("ThrowFromDeepInside()"));
    EXPECT_THAT(stack, ::testing::HasSubstr("fatal_test.cpp:"));
    EXPECT_THAT(stack,
                ::testing::Not(::testing::HasSubstr("CatchAndThrowAnother")));
    // The stack at the catch no longer holds the thrower.
    EXPECT_THAT(ox::CurrentStack(),
                ::testing::Not(::testing::HasSubstr("ThrowFromDeepInside")));
  }
}

TEST(CrashGuardDeathTest, PanicNamesTheThrowerOnAnyThread) {
  EXPECT_EXIT(CatchPanic([] { ThrowFromDeepInside(); }),
              ::testing::ExitedWithCode(125),
              "PANIC: boom #0 .*ThrowFromDeepInside\\(\\) at "
              ".*fatal_test.cpp:[0-9]+\n");
  // An exception leaving a std::thread's function calls std::terminate on that thread, so the
  // guard's handler reports it without a CatchPanic.
  EXPECT_EXIT(
      {
        InstallCrashGuard();
        std::thread([] { ThrowFromDeepInside(); }).join();
      },
      ::testing::ExitedWithCode(125), "PANIC: boom #0 .*ThrowFromDeepInside");
}

TEST(CrashGuardDeathTest, ExceptionOnTheMainTaskExits125WithStack) {
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom .*\n");
  // No exception is in flight here, so the handler takes its last branch.
  EXPECT_EXIT(
      {
        InstallCrashGuard();
        std::terminate();
      },
      ::testing::ExitedWithCode(125), "PANIC: terminate called");
}

}  // namespace
}  // namespace ox::runtime
