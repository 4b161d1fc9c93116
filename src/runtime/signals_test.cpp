/*
 * Checks the exit handler and the process-wide signal handling in two ways. The ExitHandlerTest
 * cases build a handler with an exit function that records its code, call it in the test process,
 * and compare the captured log with the line built by ExitLine. The SignalsDeathTest cases send
 * real or self-made signals in a child process and match its exit code and stderr. Done gates hold
 * tasks at a chosen point, so that the order of events rests on waits and not on sleeps.
 */
#include "runtime/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/signal_mask.h"
#include "core/ticker.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace ox::runtime {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The patterns in the death tests spell the name and version out by hand, so a change to either
// constant has to be made there as well.
constexpr char kName[] = "ox-rivur-izodida";
constexpr char kVersion[] = "1.0.0";

using testsupport::LogCapture;

// Holds a stuck task until the test case ends. Shared with the task, which
// may outlive the handler's wait.
std::shared_ptr<Done> NewGate() { return std::make_shared<Done>(); }

// What one handler call left behind. The exit codes are kept as a list so that a missing or
// repeated call of the exit function shows up as a wrong length.
struct ExitResult {
  std::vector<std::string> lines;
  std::vector<int> exit_codes;
  std::vector<std::string> events;
  milliseconds took{};
};

// Runs one exit handling on this thread with a recording exit function.
ExitResult HandleOnce(int sig, EventSender send, CleanupFn cleanup,
                      milliseconds limit) {
  // The event task may outlive this call when it hangs.
  struct Events {
    // Needed because the event task appends to the list on its own thread while HandleOnce copies
    // it on the test's thread.
    Mutex mu;
    std::vector<std::string> sent GUARDED_BY(mu);
  };
  auto events = std::make_shared<Events>();
  LogCapture capture;
  // Captured by reference in the exit function below. That works because the handler calls the
  // exit function on this same thread, before handler(sig) returns; the detached tasks never touch
  // it.
  ExitResult r;
  auto handler = MakeExitHandler(
      [events, send](const std::string& message) {
        {
          // The inner scope drops the lock before the sender runs. A sender that hangs would
          // otherwise keep the mutex, and the copy at the end of HandleOnce would wait for it for
          // good.
          MutexLock lock(events->mu);
          events->sent.push_back(message);
        }
        // With no sender given, the event task just records the message and returns, which the
        // handler reports as "[event:sent]".
        if (send) send(message);
      },
      kName, kVersion, std::move(cleanup),
      {.limit = limit,
       .exit = [&r](int code) { r.exit_codes.push_back(code); }});
  const auto start = std::chrono::steady_clock::now();
  handler(sig);
  r.took = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The handler logs the exit line before it calls the exit function, so the line is in the
  // capture by now.
  r.lines = capture.Raw();
  MutexLock lock(events->mu);
  r.events = events->sent;
  return r;
}

// Builds the tail of the exit line, from the program name to the newline. The logger puts its own
// prefix in front, so callers compare with EndsWith.
std::string ExitLine(std::string_view sig_text, std::string_view marks) {
  return fmt::format("{} version {} exiting on {} {}\n", kName, kVersion,
                     sig_text, marks);
}

// Both tasks finish in each case, in either order. The marks still come out event first, since the
// handler keeps them in two separate strings.
TEST(ExitHandlerTest, MarksSayHowEventAndCleanupWent) {
  struct Case {
    const char* name;
    int sig;
    CleanupFn cleanup;
    const char* marks;
  };
  const Case cases[] = {
      {"clean", SIGTERM, [](StageMarker&) { return true; },
       "[event:sent] [extra:clean]"},
      {"dirty", SIGHUP, [](StageMarker&) { return false; },
       "[event:sent] [extra:dirty]"},
      {"panic", SIGINT,
       [](StageMarker& stage) -> bool {
         // The stage text must not appear in the expected marks: the handler reads the marker when
         // the time limit passes, not when the clean-up throws.
         stage.Set("sendToAggrExited");
         throw std::runtime_error("boom");
       },
       "[event:sent] [extra:panic]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A generous limit: nothing here waits for it.
    ExitResult r = HandleOnce(c.sig, nullptr, c.cleanup, milliseconds(10000));
    EXPECT_THAT(r.exit_codes, ::testing::ElementsAre(0));
    EXPECT_THAT(r.events, ::testing::ElementsAre(
                              fmt::format("{} {} stopped: signal received ({})",
                                          kName, kVersion, SignalText(c.sig))));
    // Stops the case before back() is called on an empty list. The last entry is the one to look
    // at because the panic case logs its own entry ahead of the exit line.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_THAT(r.lines.back(),
                MatchesRegex(".*\\[INFO\\] pid\\[[0-9]+\\] .*"));
    EXPECT_THAT(r.lines.back(),
                EndsWith("] " + ExitLine(SignalText(c.sig), c.marks)));
  }
}

// The clean-up task logs the exception before it closes cleanup_done, and the handler writes the
// exit line after seeing that closed, so the order of the two entries is fixed. The exception text
// and the stack share one entry, hence a count of 2.
TEST(ExitHandlerTest, EscapedCleanupFailureIsLoggedWithStack) {
  ExitResult r = HandleOnce(
      SIGTERM, nullptr,
      [](StageMarker&) -> bool { throw std::logic_error("half closed"); },
      milliseconds(10000));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_THAT(r.lines[0],
              MatchesRegex(".*\\[INFO\\] pid\\[[0-9]+\\] EXIT CLEANUP PANIC: "
                           "half closed\n.+\n"));
  EXPECT_THAT(r.lines[1],
              EndsWith(ExitLine("terminated", "[event:sent] [extra:panic]")));
}

TEST(ExitHandlerTest, TimeLimitCutsOffStuckTasks) {
  static FakeClock* const kStill = new FakeClock();  // the ticker never ticks
  const auto ticker =
      NewTicker(std::chrono::seconds(1), std::chrono::seconds(1), *kStill);
  struct Case {
    const char* name;
    bool event_hangs;
    // Writes the stage and reports whether the clean-up then hangs.
    std::function<bool(StageMarker&)> stage;
    const char* marks;
  };
  const Case cases[] = {
      {"waiting for the aggregator sender", false,
       [](StageMarker& s) {
         s.Set("sendToAggrExited");
         return true;
       },
       "[event:sent] [extra:timeout:sendToAggrExited]"},
      {"waiting for the ticker", false,
       [&ticker](StageMarker& s) {
         // Picks the ticker overload of Set, which stores the fixed text "ticker" and leaves the
         // ticker itself alone.
         s.Set(ticker);
         return true;
       },
       "[event:sent] [extra:timeout:ticker]"},
      {"stage fails to describe itself", false,
       [](StageMarker& s) {
         // Nothing is thrown here: the function is stored, and throws when the handler asks for
         // the text after the limit. Text() catches it and answers "panic".
         s.Set([]() -> std::string { throw std::runtime_error("no text"); });
         return true;
       },
       "[event:sent] [extra:timeout:panic]"},
      {"no stage written", false, [](StageMarker&) { return true; },
       "[event:sent] [extra:timeout:<nil>]"},
      {"event post hangs", true, [](StageMarker&) { return false; },
       "[event:timeout] [extra:clean]"},
      {"both hang", true,
       [](StageMarker& s) {
         s.Set("sendToAggrExited");
         return true;
       },
       "[event:timeout] [extra:timeout:sendToAggrExited]"},
  };
  const milliseconds limit(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own gate, which the task lambdas own by copy because their detached
    // threads can outlive the loop pass.
    auto gate = NewGate();
    EventSender send;
    if (c.event_hangs) send = [gate](const std::string&) { gate->Wait(); };
    auto stage = c.stage;
    ExitResult r = HandleOnce(
        SIGTERM, send,
        [gate, stage](StageMarker& s) {
          // When the stage function returns false the clean-up goes straight on to return true, so
          // the case "event post hangs" ends with "[extra:clean]".
          if (stage(s)) gate->Wait();
          return true;
        },
        limit);
    // Lets the stuck tasks run to their end. The result has been collected already, so their late
    // finish cannot change the marks.
    gate->Close();
    EXPECT_THAT(r.exit_codes, ::testing::ElementsAre(0));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_THAT(r.lines.back(), EndsWith(ExitLine("terminated", c.marks)));
    // At least one task is stuck in each case, so the handler has to wait until its deadline,
    // which it sets after the clock here was started. The upper bound leaves 3 seconds for a slow
    // machine.
    EXPECT_GE(r.took, limit);
    EXPECT_LT(r.took, limit + milliseconds(3000));
  }
}

TEST(ExitHandlerTest, SecondSignalDuringExitChangesNothing) {
  LogCapture capture;
  auto entered = NewGate();
  auto release = NewGate();
  std::vector<int> exits;
  auto handler =
      MakeExitHandler([](const std::string&) {}, kName, kVersion,
                      [entered, release](StageMarker&) {
                        entered->Close();
                        release->Wait();
                        return true;
                      },
                      {.exit = [&exits](int code) { exits.push_back(code); }});
  std::thread first([&] {
    BlockStopSignals();
    handler(SIGTERM);
  });
  // The clean-up task is started after the handler has set its started flag, so once this returns
  // the second call is sure to find the flag set.
  entered->Wait();
  handler(SIGINT);  // returns at once: the exit is under way
  release->Close();
  // The exit function appends to the list on the other thread; joining it first makes the read
  // below free of a race.
  first.join();
  EXPECT_THAT(exits, ::testing::ElementsAre(0));
  const auto lines = capture.Raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              EndsWith(ExitLine("terminated", "[event:sent] [extra:clean]")));
}

// The signal queue and the signal thread exist once per process, so these
// run in fresh child processes of their own.
class SignalsDeathTest : public ::testing::Test {
 protected:
  // In this style gtest runs the test binary anew for each death test instead of going on from a
  // plain fork, so threads started by earlier tests play no part in the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Keeps a child's main thread from running off the end of the death test's statement, which would
// fail the test. One case also uses it as a sender that hangs.
[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts the agent layer's handling on a thread, as the agent does.
void StartAgentHandling(EventSender send, CleanupFn cleanup,
                        ExitOptions options = {}) {
  // Captures by copy, since the detached thread goes on after this function has returned. With the
  // default options the exit function is empty, so the handler really ends the process.
  std::thread([=] {
    BlockStopSignals();
    HandleStandardSignals(send, kName, kVersion, cleanup, options);
  }).detach();
}

// Writes to stderr because that is the stream EXPECT_EXIT matches against its pattern.
void PrintEvent(const std::string& message) {
  std::fprintf(stderr, "event: %s\n", message.c_str());
}

TEST_F(SignalsDeathTest, StopSignalEndsTheProcessWithZeroAndTheExitLine) {
  struct Case {
    int sig;
    const char* text;
  };
  for (const Case& c : {Case{SIGHUP, "hangup"}, Case{SIGINT, "interrupt"},
                        Case{SIGTERM, "terminated"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(
        {
          BlockStopSignals();
          StartAgentHandling(PrintEvent, [](StageMarker&) { return true; });
          // Pending until the signal thread takes it.
          ::kill(::getpid(), c.sig);
          WaitForever();
        },
        ::testing::ExitedWithCode(0),
        fmt::format("event: ox-rivur-izodida 1.0.0 stopped: signal received "
                    "\\({0}\\)\n.*\\[INFO\\] pid\\[[0-9]+\\] ox-rivur-izodida "
                    "version 1\\.0\\.0 exiting on {0} \\[event:sent\\] "
                    "\\[extra:clean\\]\n$",
                    c.text));
  }
}

// An overrun event still ends the process with code 0; the exit line alone tells of it. The empty
// exit function selects the real process exit, which also ends the hanging thread.
TEST_F(SignalsDeathTest, HangingEventIsCutOffByTheProcessExit) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        StartAgentHandling([](const std::string&) { WaitForever(); },
                           [](StageMarker&) { return true; },
                           {.limit = milliseconds(200), .exit = {}});
        ::kill(::getpid(), SIGTERM);
        WaitForever();
      },
      ::testing::ExitedWithCode(0),
      "exiting on terminated \\[event:timeout\\] \\[extra:clean\\]\n$");
}

// Follows the queue of capacity one. Before the install there is no queue, so 0 is printed. The
// first accepted SIGINT is taken out by the serving thread, the second fills the free slot (1),
// and the third finds it full (0). The pattern allows a single exit line at the end.
TEST_F(SignalsDeathTest, SelfInterruptQueuesOneSignalAndExitsOnce) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        std::fprintf(stderr, "before install: %d\n", SelfInterrupt());
        auto entered = NewGate();
        auto release = NewGate();
        StartAgentHandling([](const std::string&) {},
                           [entered, release](StageMarker&) {
                             // Tells the main thread that the first signal has left the queue, so
                             // the slot is free for the second.
                             entered->Close();
                             release->Wait();
                             return true;
                           });
        // The first one to get in starts the exit.
        while (!SelfInterrupt()) std::this_thread::sleep_for(milliseconds(1));
        entered->Wait();
        // During the exit one more waits in the queue, the next is dropped.
        const bool second = SelfInterrupt();
        const bool third = SelfInterrupt();
        std::fprintf(stderr, "during exit: %d %d\n", second, third);
        release->Close();
        WaitForever();
      },
      ::testing::ExitedWithCode(0),
      "^before install: 0\nduring exit: 1 0\n.*\\] ox-rivur-izodida version "
      "1\\.0\\.0 exiting on interrupt \\[event:sent\\] \\[extra:clean\\]\n$");
}

TEST_F(SignalsDeathTest, SecondInstallIsAProgrammingError) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        std::thread([] {
          // The handler does nothing, so the SIGINT used below as a probe is swallowed. Once that
          // probe is accepted the queue exists, and the call on the main thread is certain to be
          // the second one.
          BlockStopSignals();
          HandleStandardSignals([](int) {});
        }).detach();
        while (!SelfInterrupt()) std::this_thread::sleep_for(milliseconds(1));
        HandleStandardSignals([](int) {});
      },
      ::testing::ExitedWithCode(125),
      "PANIC: HandleStandardSignals called twice");
}

}  // namespace
}  // namespace ox::runtime
