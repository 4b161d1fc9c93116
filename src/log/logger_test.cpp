/*
 * Checks the logger from the caller's side: which lines appear, how they are tagged and spaced,
 * and where they go. The fixture points the process-wide output at a writer that appends each line
 * to a vector, so most tests log something and compare what was captured after its stamp is
 * stripped. Level, flags and output are global state, which is why the fixture sets them before
 * each test and puts them back afterwards. Fatal operations end the process, so they run as death
 * tests in a child whose exit code and standard error are matched. The last group switches the
 * output to a file or a socket and looks at the flags left behind.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/syslog_output.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ox::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An operand that counts how often it is formatted.
struct Counted {
  // Bumped by the formatter below and shared by all instances, so a test resets it before
  // counting.
  static inline int formatted = 0;
};

}  // namespace
}  // namespace ox::log

// A specialisation of fmt::formatter can't be written inside ox::log, so both namespaces are
// closed here and reopened afterwards. Counted stays reachable as ox::log::Counted despite its
// unnamed namespace.
template <>
struct fmt::formatter<ox::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const ox::log::Counted&, format_context& ctx) const {
    ++ox::log::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace ox::log {
namespace {

// Matches the 20 characters the date and time flags produce, for example "2024/05/01 10:00:00 "
// with its trailing space.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

class LoggerTest : public ::testing::Test {
 protected:
  // SetLevel clears the source flag and UseWriter sets date and time, so a test starts from the
  // same flags whatever ran before it. The writer captures the fixture itself and must not outlive
  // it.
  void SetUp() override {
    SetLevel(kInfo);
    UseWriter([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Replacing the writer drops the lambda that points at this fixture, before the fixture is
  // destroyed.
  void TearDown() override {
    UseStderr();
    SetLevel(kInfo);
  }

  // The lines written so far with their date and time stripped.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(l, m, kStamp)) << l;
      // The suffix refers into the captured line; storing it as a string makes a copy, so the
      // result does not depend on lines_ staying unchanged.
      out.push_back(m.suffix());
    }
    return out;
  }

  std::string Pid() const { return std::to_string(::getpid()); }

  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LineLayoutAtInfo) {
  Printf("registered {} hosts", 3);
  ASSERT_EQ(lines_.size(), 1u);
  // A full match, so a second line end or any text before the stamp would fail.
  std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[)" +
                  Pid() + R"(\] registered 3 hosts\n$)");
  EXPECT_TRUE(std::regex_match(lines_[0], want)) << lines_[0];
}

TEST_F(LoggerTest, StampIsLocalTime) {
  // A zone far from UTC, given in POSIX form so no zone files are needed.
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  // The clock may move to the next second between taking the time and logging, so the stamp may
  // equal either reading.
  std::string want_before, want_after;
  {
    testsupport::ScopedEnv env;
    // POSIX offsets count westwards, so -5:30 means five and a half hours ahead of UTC: 12:00 UTC
    // is stamped 17:30.
    env.Set("TZ", "XST-5:30");
    ::tzset();
    std::time_t before = std::time(nullptr);
    Println("x");
    std::time_t after = std::time(nullptr);
    // Formatted inside the block, while the zone set above still applies.
    want_before = stamp(before);
    want_after = stamp(after);
  }
  ::tzset();
  ASSERT_EQ(lines_.size(), 1u);
  std::string got = lines_[0].substr(0, 20);
  EXPECT_TRUE(got == want_before || got == want_after) << got;
}

// The tag names the level of the line, while the process id depends on the current level. At WARN
// (3) a warning has no id; at VERBOSE (5) an INFO line has one, since 5 is not below INFO (4).
TEST_F(LoggerTest, TagsDependOnLineAndCurrentLevel) {
  struct Case {
    int level;
    // Held as a callable so that the loop can set the level first.
    std::function<void()> log;
    std::string want;  // "" when nothing may be written; {pid} is replaced
  };
  const std::vector<Case> cases = {
      {kInfo, [] { Printf("m {}", 1); }, "[INFO] pid[{pid}] m 1\n"},
      {kInfo, [] { Warnf("m"); }, "[WARN] pid[{pid}] m\n"},
      {kInfo, [] { Debugf("m"); }, ""},
      {kWarn, [] { Printf("m"); }, ""},
      {kWarn, [] { Println("m"); }, ""},
      {kWarn, [] { Warnf("m"); }, "[WARN] m\n"},
      {kWarn, [] { Warnln("m", 2); }, "[WARN] m 2\n"},
      {kError, [] { Warn("m"); }, ""},
      {kDisabled, [] { Warnf("m"); }, ""},
      {kDebug, [] { Debugln("m"); }, "[DEBUG] pid[{pid}] m\n"},
      {kVerbose, [] { Printf("m"); }, "[INFO] pid[{pid}] m\n"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    SetLevel(c.level);
    c.log();
    std::string want =
        std::regex_replace(c.want, std::regex("\\{pid\\}"), Pid());
    if (want.empty()) {
      // The streamed part is evaluated only when the check fails, so lines_[0] is read only if a
      // line exists.
      EXPECT_TRUE(lines_.empty()) << "level " << c.level << ": " << lines_[0];
    } else {
      EXPECT_EQ(Bodies(), std::vector<std::string>{want})
          << "level " << c.level;
    }
  }
}

TEST_F(LoggerTest, SetLevelClampsAndSourceAddsLocations) {
  struct Case {
    int set, level;
    bool source;
  };
  // Both ends are clamped: -3 gives 0, while 9 becomes 7, which is stored as 6 with the source
  // flag on. The closing 5 follows a source level, to show that the flag is cleared again.
  for (auto c : {Case{-3, 0, false}, Case{0, 0, false}, Case{4, 4, false},
                 Case{6, 6, false}, Case{7, 6, true}, Case{9, 6, true},
                 Case{5, 5, false}}) {
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.level) << c.set;
    EXPECT_EQ((Flags() & kFlagShortFile) != 0, c.source) << c.set;
    EXPECT_EQ(Flags() & (kFlagDate | kFlagTime), kFlagDate | kFlagTime);
  }
}

TEST_F(LoggerTest, SourceLevelShowsCallerFileAndLine) {
  SetLevel(kSource);
  Logger logger;
  // Each entry is the line number of the call that follows it on the same source line, so the two
  // must never be split.
  std::vector<int> at;
  // clang-format off
  at.push_back(__LINE__); Debugf("f {}", 1);
  at.push_back(__LINE__); Debugln("ln", 2);
  at.push_back(__LINE__); Warn("bare");
  at.push_back(__LINE__); Println();
  at.push_back(__LINE__); logger.Debugf("via logger");
  at.push_back(__LINE__); logger.Warnln("via", "logger");
  // Output adds no tag of its own, but its default argument still records this call site.
  at.push_back(__LINE__); Output("[X] raw");
  // clang-format on
  const std::vector<std::string> tags = {"[DEBUG] pid[{pid}] f 1\n",
                                         "[DEBUG] pid[{pid}] ln 2\n",
                                         "[WARN] pid[{pid}] bare\n",
                                         "[INFO] pid[{pid}] \n",
                                         "[DEBUG] pid[{pid}] via logger\n",
                                         "[WARN] pid[{pid}] via logger\n",
                                         "[X] raw\n"};
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    std::string want =
        "logger_test.cpp:" + std::to_string(at[i]) + ": " +
        std::regex_replace(tags[i], std::regex("\\{pid\\}"), Pid());
    EXPECT_EQ(bodies[i], want);
  }

  lines_.clear();
  // SOURCE already stored DEBUG, so the level value stays 6 and only the location prefix goes
  // away.
  SetLevel(kDebug);
  Debugf("plain");
  EXPECT_EQ(Bodies(),
            std::vector<std::string>{"[DEBUG] pid[" + Pid() + "] plain\n"});
}

// Operands are passed as pointers and formatted only after the level check, so a suppressed call
// must leave the counter at 0.
TEST_F(LoggerTest, SuppressedLinesFormatNothing) {
  Counted c;
  Logger logger;
  Counted::formatted = 0;
  SetLevel(kInfo);
  Debugf("{} {}", c, c);
  Debugln(c);
  Debugln("x", c);
  logger.Debugf("{}", c);
  logger.Debugln(c);
  SetLevel(kWarn);
  Printf("{}", c);
  Println(c, "x");
  Print("x", c);
  SetLevel(kDisabled);
  Warnf("{}", c);
  Warn(c);
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_TRUE(lines_.empty());

  // The same operand at an enabled level: one format per call gives 2, proving that the counter
  // works.
  SetLevel(kDebug);
  Debugf("{}", c);
  Debugln("x", c);
  EXPECT_EQ(Counted::formatted, 2);
  EXPECT_EQ(lines_.size(), 2u);
}

// Print puts a space only between two non-strings, so "a", 1, 2, "b" gives "a1 2b". An Error
// counts as a non-string, hence "boom 3". Println ends its text with a line end even if the
// operand had one, whereas Output adds one only when it is absent.
TEST_F(LoggerTest, OperandsJoinAsGoPrintAndPrintln) {
  const std::string s = "str";
  const std::string_view sv = "sv";
  const char* cs = "cs";
  struct Case {
    std::function<void()> log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[] { Print("a", 1, 2, "b"); }, "a1 2b\n"},
      {[] { Print(1, 2.5, true); }, "1 2.5 true\n"},
      {[&] { Print(s, sv, cs, "lit"); }, "strsvcslit\n"},
      {[] { Print(Error("boom"), 3); }, "boom 3\n"},
      {[] { Print(); }, "\n"},
      {[&] { Println("a", 1, s, Error("e")); }, "a 1 str e\n"},
      {[] { Println(); }, "\n"},
      {[] { Println("ends\n"); }, "ends\n\n"},
      {[] { Printf("ends\n"); }, "ends\n"},
      {[] { Printf("{}-{}", "x", 7); }, "x-7\n"},
      {[] { Printf(fmt::runtime("{:d}"), "x"); },
       "{:d} <format error: invalid type specifier>\n"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    SetLevel(kInfo);
    c.log();
    ASSERT_EQ(lines_.size(), 1u) << c.want;
    EXPECT_EQ(Bodies()[0], "[INFO] pid[" + Pid() + "] " + c.want);
  }
  // These return the joined text without passing through Output, so Sprint's result gets no line
  // end.
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b\n");
}

TEST_F(LoggerTest, OutputWritesWholeLineWhateverTheLevel) {
  SetLevel(kDisabled);
  Output("[FATAL] pid[7] already tagged\n");
  Output("no line end");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{
                          "[FATAL] pid[7] already tagged\n", "no line end\n"}));
  EXPECT_EQ(fmt::format("{}", kWarn), "WARN");
  EXPECT_EQ(LevelName(kSource), "SOURCE");
  EXPECT_EQ(LevelName(kDisabled), "DISABLED");
  // The name table covers 0 to 7, so 8 is the first value past its end.
  EXPECT_EQ(LevelName(8), "UNKNOWN");
}

// --- fatal operations -----------------------------------------------------

TEST(LoggerDeathTest, FatalWritesTaggedLineAndExitsWithCodeOne) {
  // The statement runs in a child process, so its level and output changes do not reach later
  // tests. The line break inside the raw string matches the line end of the log line.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kInfo);
        Fatalf("bad value {}", 42);
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9/]+ [0-9:]+ \[FATAL\] pid\[[0-9]+\] bad value 42
$)");
  // WARN is below INFO, so the process id is absent.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kWarn);
        Fatalln("host-id flag required.");
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9/]+ [0-9:]+ \[FATAL\] host-id flag required.
$)");
  // Both operands are strings, so nothing separates the colon from "x".
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kFatal);
        Logger().Fatal("illegal value for --log-type:", "x");
      },
      ::testing::ExitedWithCode(1),
      R"(\[FATAL\] illegal value for --log-type:x
$)");
}

// An exit code given to the logger's fatal operations would only be text
// ("3 x", exit code 1): such a call does not compile.
template <typename First>
constexpr bool kFatallnTakes = requires(First first) {
  // The call depends on First, so choosing the deleted overload makes the expression false instead
  // of stopping the build.
  Fatalln(first, "x");
};
template <typename First>
constexpr bool kFatalTakes = requires(First first) {
  Fatal(first, "x");
};
template <typename First>
constexpr bool kLoggerFatallnTakes = requires(First first) {
  Logger().Fatalln(first, "x");
};
static_assert(!kFatallnTakes<int> && !kFatalTakes<int> &&
              !kLoggerFatallnTakes<int> && !kFatallnTakes<size_t>);
// Other operand types must still be accepted; otherwise the checks above could hold for an
// unrelated reason.
static_assert(kFatallnTakes<const char*> && kFatalTakes<Error> &&
              kLoggerFatallnTakes<std::string>);

TEST(LoggerDeathTest, FatalEndsEvenWhenTheOutputBlocks) {
  // A log output that never returns (a stuck file system or system log):
  // the safety exit still ends the process, with the fatal exit code.
  EXPECT_EXIT(
      {
        UseWriter([](std::string_view) {
          // pause returns after a handled signal, so it is repeated. The writer blocks while the
          // output lock is held.
          for (;;) pause();
        });
        Fatalln("host-id flag required.");
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(LoggerDeathTest, FatalAtLevelZeroWritesNothing) {
  // The level silences the line but not the exit: the code is still 1 and standard error stays
  // empty.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kDisabled);
        Fatal("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

void SayAtExit() {
  // Written straight to the descriptor, so stdio buffering could not hide that the handler ran.
  const char msg[] = "atexit handler ran\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
}

TEST(LoggerDeathTest, FatalSkipsExitHandlersWhileThreadsRun) {
  // The buffer and the thread are static because both must outlive the block. A normal exit would
  // also destroy the still joinable thread, which calls std::terminate, so exit code 1 shows that
  // this did not happen.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kInfo);
        std::atexit(SayAtExit);
        // Text the program printed just before must not be lost.
        static char buf[256];
        std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
        std::fputs("pending stdio text\n", stderr);
        static std::thread busy([] {
          // At INFO this returns right after reading the level, so the thread keeps running
          // without taking the output lock or adding text.
          for (;;) Debugf("never written");
        });
        Fatal("stop");
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(HasSubstr("pending stdio text"),
                       HasSubstr("[FATAL] pid["), HasSubstr("] stop\n"),
                       Not(HasSubstr("atexit handler ran"))));
}

// --- outputs ---------------------------------------------------------------

class OutputSwitchTest : public LoggerTest {
 protected:
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Declared before dir_, whose initialiser reads it; members are initialised in declaration
  // order.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Path();
};

TEST_F(OutputSwitchTest, UseLogfileWritesLinesKeepingFlags) {
  const std::string path = dir_ + "/agent_12.log";
  SetLevel(kSource);
  ASSERT_FALSE(UseLogfile(path, {.max_size = 1000, .max_backups = 2}));
  // The call to be located must stay on the very next line.
  int line = __LINE__ + 1;
  Printf("to the file");
  std::string got = Read(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, kStamp)) << got;
  EXPECT_EQ(m.suffix().str(), "logger_test.cpp:" + std::to_string(line) +
                                  ": [INFO] pid[" + Pid() + "] to the file\n");
  // The file replaces the capturing writer rather than being added to it.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(OutputSwitchTest, FailedSwitchKeepsCurrentOutput) {
  const std::string path = dir_ + "/missing/agent.log";
  Error err = UseLogfile(path);
  EXPECT_EQ(err.Message(), "open " + path + ": no such file or directory");

  err = internal::UseSyslogAt("agent_12", dir_ + "/no-socket");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("connect " + dir_ + "/no-socket"));

  // Depends on the host: where a system log socket exists the switch could succeed and take the
  // output away from lines_, so it is tried only without one.
  if (::access(SyslogSocketPath(), F_OK) != 0) {
    EXPECT_TRUE(UseSyslog("agent_12"));
  }
  Printf("still here");
  EXPECT_EQ(lines_.size(), 1u);
  // A switch to the system log clears date and time only after it has opened, so a failed one
  // leaves them set.
  EXPECT_EQ(Flags(), kFlagDate | kFlagTime);
}

// Binds a Unix socket of `type` at `path`; the descriptor, or -1.
int BindUnix(const std::string& path, int type) {
  // On success the caller owns the descriptor and must close it.
  int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(OutputSwitchTest, SyslogProbeAcceptsDatagramAndStreamSockets) {
  int dgram = BindUnix(dir_ + "/dgram", SOCK_DGRAM);
  // The listen backlog lets a connect complete although nobody here calls accept.
  int stream = BindUnix(dir_ + "/stream", SOCK_STREAM);
  ASSERT_GE(dgram, 0);
  ASSERT_GE(stream, 0);
  EXPECT_FALSE(ProbeSyslogSocket(dir_ + "/dgram"));
  EXPECT_FALSE(ProbeSyslogSocket(dir_ + "/stream"));
  // Despite its name, nothing is created at this path by the test; it stands for a missing socket.
  EXPECT_TRUE(ProbeSyslogSocket(dir_ + "/plain-file"));

  // A reachable system log takes over and stamps lines itself.
  SetLevel(kSource);
  ASSERT_FALSE(internal::UseSyslogAt("agent_12", dir_ + "/dgram"));
  // Date (1) and time (2) are dropped from 19, leaving the source flag, 16.
  EXPECT_EQ(Flags(), kFlagShortFile);
  UseStderr();
  // Going back to standard error restores date and time and leaves the source flag as the level
  // set it.
  EXPECT_EQ(Flags(), kFlagDate | kFlagTime | kFlagShortFile);
  ::close(dgram);
  ::close(stream);
}

}  // namespace
}  // namespace ox::log
