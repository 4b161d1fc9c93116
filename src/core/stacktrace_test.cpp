#include "core/stacktrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ox {
namespace {

using ::testing::HasSubstr;

[[gnu::noinline]] int CaptureHere(void** pcs, int max, int skip) {
  int n = CaptureStack(pcs, max, skip);
  asm volatile("");  // keeps the call from becoming a tail call
  return n;
}

[[gnu::noinline]] std::string OuterFrame() {
  std::string s = CurrentStack();
  s += "end";  // keeps the call from becoming a tail call
  return s;
}

TEST(StackTraceTest, NamesTheCallerWithFileAndLine) {
  void* pcs[kMaxStackFrames];
  int n = CaptureHere(pcs, kMaxStackFrames, 0);
  ASSERT_GT(n, 2);
  std::vector<StackFrame> frames = Symbolize({pcs, size_t(n)});
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].function,
              HasSubstr("ox::(anonymous namespace)::CaptureHere"));
  EXPECT_THAT(frames[0].file, HasSubstr("stacktrace_test.cpp"));
  EXPECT_GT(frames[0].line, 0);
  EXPECT_FALSE(frames[0].module.empty());

  // Skipping one frame starts at the test body.
  int m = CaptureHere(pcs, kMaxStackFrames, 1);
  EXPECT_EQ(m, n - 1);
  EXPECT_THAT(
      Symbolize({pcs, 1})[0].function,
      HasSubstr(
          "StackTraceTest_NamesTheCallerWithFileAndLine_Test::TestBody()"));

  // A short buffer takes the innermost frames.
  EXPECT_EQ(CaptureHere(pcs, 1, 0), 1);
  EXPECT_EQ(CaptureHere(pcs, 0, 0), 0);
}

TEST(StackTraceTest, FormatsOneLinePerPositionAndSurvivesBadAddresses) {
  std::string s = OuterFrame();
  EXPECT_THAT(s, ::testing::StartsWith(
                     "#0 ox::(anonymous namespace)::OuterFrame() at "));
  EXPECT_THAT(s, HasSubstr("stacktrace_test.cpp:"));
  EXPECT_TRUE(s.ends_with("\nend"));

  // Addresses outside every module print as bare addresses.
  void* junk[] = {nullptr, reinterpret_cast<void*>(0x10),
                  reinterpret_cast<void*>(~uintptr_t(0))};
  std::string text = FormatStack(junk);
  EXPECT_THAT(text, HasSubstr("#0 ?? at 0x0\n"));
  EXPECT_THAT(text, HasSubstr("#2 ?? at 0xffffffffffffffff\n"));
}

}  // namespace
}  // namespace ox
