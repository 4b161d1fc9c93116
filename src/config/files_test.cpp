/*
 * These tests pin down how configuration files and the parameter store turn into option values.
 * The FilesTest cases feed JSON to a registry, either directly through ReadJsonBuffer or as files
 * that Parse opens, then check the bound variables, the recorded source and the exact error texts.
 * The StoreTest cases run ReadParameterStore against a fake store whose fields steer paging,
 * tokens and failures, and which logs every request it gets. In both groups the registry is set up
 * first, then Declare runs, and only then is anything read. An Error tests true when it holds a
 * failure, so ASSERT_FALSE means success.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "core/paging.h"
#include "support/config_fixtures.h"

namespace ox::config {
namespace {

using testing::Registry;

using FilesTest = testing::RegistryFixture;

// Numbers go through a floating-point text form, so their size decides the spelling: 123456 stays
// plain while 1000000 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. Objects
// print with sorted keys, so the "b" before "a" in the input comes out as a, then b, at both
// levels.
TEST_F(FilesTest, MemberValuesBecomeOptionText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("a b")", "a b"},
      {"true", "true"},
      {"false", "false"},
      {"50", "50"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e21", "1e+21"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"([1, "a b", [true, null], 2.5])", "[1 a b [true <nil>] 2.5]"},
      {R"({"b": 1, "a": {"d": "x", "c": [1]}})", "map[a:map[c:[1] d:x] b:1]"},
      {"{}", "map[]"},
  };
  r_.Declare();
  for (const auto& [json, text] : cases) {
    // Each case starts from an empty set state, so proxy-uri is not still marked as assigned by
    // the case before. An earlier assignment beats a later one, as EarlierFileWins expects of
    // files.
    r_.cfg.Flags().RestoreState({});
    ASSERT_FALSE(r_.cfg.ReadJsonBuffer(R"({"proxy-uri": )" + json + "}"))
        << json;
    EXPECT_EQ(r_.proxy, text) << json;
    EXPECT_EQ(r_.Source("proxy-uri"), "cfgfile");
  }
}

TEST_F(FilesTest, DocumentShapes) {
  // An empty object and a bare null are both accepted and assign nothing. Blank input, empty input
  // and a document cut off after a colon share one message, while a complete document of the wrong
  // type is told apart by naming that type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {"null", ""},
      {" \n", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"host-id": )", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into an object of options"},
      {R"("x")", "json: cannot unmarshal string into an object of options"},
  };
  r_.Declare();
  for (const auto& [json, error] : cases) {
    EXPECT_EQ(r_.cfg.ReadJsonBuffer(json).Message(), error) << json;
  }
  // For these two only the failure matters, not its wording. The second is a valid member followed
  // by a stray token.
  EXPECT_TRUE(r_.cfg.ReadJsonBuffer("{not json}"));
  EXPECT_TRUE(r_.cfg.ReadJsonBuffer(R"({"a": 1} x)"));
  // None of the documents above may leave an option marked as set, including the ones that failed.
  EXPECT_TRUE(r_.cfg.Flags().SaveState().actual.empty());
}

// Syntax errors are the reader's own words, position included, and never
// quote the file: the text near the fault may be the API token. Parse
// returns them as they are, without the file's name.
TEST_F(FilesTest, SyntaxErrorsGivePositionNotContent) {
  // The column is that of the last character read, counted from 1. In the second case the brace,
  // the quoted name, the colon and the space fill columns 1 to 14, so the bare s is at 15. The
  // unterminated string is 25 characters long and is reported at 26, one past its end.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"{\n  \"api-token\": \"s3cret-tok\x01\"}",
       "parse error at line 2, column 27: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
      {"{\"api-token\": s3cret-tok}",
       "parse error at line 1, column 15: syntax error while parsing value - "
       "invalid literal"},
      {"{\"api-token\": \"s3cret-tok\" \"x\"}",
       "parse error at line 1, column 30: syntax error while parsing object - "
       "unexpected string literal; expected '}'"},
      {"{\"api-token\": \"s3cret-tok",
       "parse error at line 1, column 26: syntax error while parsing value - "
       "invalid string: missing closing quote"},
  };
  r_.Declare();
  for (const auto& c : cases) {
    Error err = r_.cfg.ReadJsonBuffer(c.json);
    EXPECT_EQ(err.Message(), c.error) << c.json;
    // This holds apart from the exact texts above, so rewording a message in the table cannot let
    // part of the token through unnoticed.
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
  }
  const std::string path = dir_.Write("bad.conf", "{\"api-token\": s3cret}");
  Registry r;
  r.cfg.config_file = path;
  r.Declare();
  EXPECT_EQ(r.cfg.Parse({}).Message(),
            "parse error at line 1, column 15: syntax error while parsing "
            "value - invalid literal");
}

// Nesting is bounded while the document is read, also under a member that
// names no option, so the text form never recurses past the limit.
TEST_F(FilesTest, DeepNestingIsRefused) {
  r_.Declare();
  for (const char* member : {"no-such-option", "proxy-uri"}) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // In the format string the doubled braces are literal ones, so the result is an object with
    // one member whose value is the nested array.
    EXPECT_EQ(
        r_.cfg.ReadJsonBuffer(fmt::format(R"({{"{}": {}}})", member, deep))
            .Message(),
        "exceeded max depth")
        << member;
  }
  // The limit itself is still read: 9999 arrays inside the object.
  const std::string ok = std::string(9999, '[') + std::string(9999, ']');
  ASSERT_FALSE(r_.cfg.ReadJsonBuffer(R"({"proxy-uri": )" + ok + "}"));
  // Empty nested arrays print as the same brackets they were read from, so 9999 opening and 9999
  // closing ones give 19998 characters.
  EXPECT_EQ(r_.proxy.size(), 2u * 9999);
  // One array more makes 10001 levels, since the enclosing object counts as one.
  const std::string over = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(r_.cfg.ReadJsonBuffer(R"({"log-dir": )" + over + "}"));
}

// A bad value ends Parse with the bare error of the option's kind.
TEST_F(FilesTest, BadValuesGiveTheKindsError) {
  // The log-level number is quoted so that its digits reach the integer kind unchanged and exceed
  // the 64-bit range. Unquoted it would turn into an exponent form and fail as a parse error
  // instead. A lone comma splits into two empty pieces, both dropped, which leaves no list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"host-id": "abc"})", "parse error"},
      // its text is 1e+06
      {R"({"log-max-size": 1000000})", "parse error"},
      {R"({"log-level": "99999999999999999999"})", "value out of range"},
      {R"({"aggr-uri": ","})", "empty list"},
      // a duration needs a unit
      {R"({"poll-interval": 30})", "parse error"},
  };
  for (const auto& [json, error] : cases) {
    // A new registry per case starts with nothing set and lets config_file be in place before
    // Declare.
    Registry r;
    r.cfg.config_file = dir_.Write("bad.conf", json);
    r.Declare();
    EXPECT_EQ(r.cfg.Parse({}).Message(), error) << json;
  }
}

TEST_F(FilesTest, ValuesThatWork) {
  // The quoted 1000000 keeps its digits and parses, whereas the same number unquoted fails in the
  // test above. A small bare number such as 12 has a plain text form and needs no quotes. The
  // member that names no option is passed over without an error.
  dir_.Write("global.conf", R"({"log-max-size": "1000000", "host-id": 12,
      "poll-interval": "30s", "aggr-uri": "x,y", "no-such-option": "z"})");
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.max_size, 1000000);
  EXPECT_EQ(r_.host_id, 12u);
  EXPECT_EQ(r_.poll, std::chrono::seconds(30));
  EXPECT_EQ(r_.aggr, (std::vector<std::string>{"x", "y"}));
}

TEST_F(FilesTest, EarlierFileWins) {
  const std::string a = dir_.Write("a.conf", R"({"proxy-uri": "a"})");
  const std::string b =
      dir_.Write("b.conf", R"({"proxy-uri": "b", "log-level": 7})");
  // Files are read in list order and the first one to give an option settles it. Here a.conf
  // settles proxy-uri, and b.conf still supplies log-level, which a.conf does not mention.
  r_.cfg.config_file = a + "," + b;
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.proxy, "a");
  EXPECT_EQ(r_.level, 7);
}

TEST_F(FilesTest, MissingFiles) {
  // The default list may name files that do not exist.
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));

  // A list the operator named may not.
  const std::string missing = dir_ / "nope.conf";
  Registry cmdline;
  cmdline.Declare();
  EXPECT_EQ(cmdline.cfg.Parse({"--config-file=" + missing}).Message(),
            "open " + missing + ": no such file or directory");

  // A list from the environment counts as named by the operator, so a missing file is as fatal
  // here as on the command line.
  env_.Set("OXT_CONFIG_FILE", missing);
  Registry from_env;
  from_env.Declare();
  EXPECT_EQ(from_env.cfg.Parse({}).Message(),
            "open " + missing + ": no such file or directory");
}

TEST_F(FilesTest, UnreadableFileIsSkipped) {
  // A directory opens but cannot be read.
  const std::string sub = dir_ / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string good = dir_.Write("good.conf", R"({"log-level": 5})");
  r_.Declare();
  // The directory is skipped even though the operator named it, unlike a missing file, and reading
  // goes on to good.conf.
  ASSERT_FALSE(r_.cfg.Parse({"--config-file=" + sub + "," + good}));
  EXPECT_EQ(r_.level, 5);
}

// Only regular files of at most 1 MiB are read; anything else is an error
// naming the file, also in the default list.
TEST_F(FilesTest, FilesThatAreNotRegularOrTooLargeAreRefused) {
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so code that
  // opened it that way would hang this test and not merely fail it.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The text before the padding is 15 bytes and the closing brace is one more, so this file is
  // 1048592 bytes, 16 over the limit.
  const std::string big = dir_.Write(
      "big.conf", "{\"log-level\": 5" + std::string(1 << 20, ' ') + "}");
  // With 16 bytes less padding the file is 15 + 1048560 + 1 = 1048576 bytes, exactly the limit,
  // and must still be accepted.
  const std::string fits =
      dir_.Write("fits.conf",
                 "{\"log-level\": 5" + std::string((1 << 20) - 16, ' ') + "}");
  struct Case {
    std::string files;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/dev/zero", "open /dev/zero: not a regular file"},
           {fifo, "open " + fifo + ": not a regular file"},
           {big, "read " + big + ": file larger than 1048576 bytes"},
           {fits, ""},
       }) {
    SCOPED_TRACE(c.files);
    Registry named;
    named.Declare();
    EXPECT_EQ(named.cfg.Parse({"--config-file=" + c.files}).Message(), c.error);
    // The same list is tried again as the default. The default list forgives missing files, but
    // not these.
    Registry by_default;
    by_default.cfg.config_file = c.files;
    by_default.Declare();
    EXPECT_EQ(by_default.cfg.Parse({}).Message(), c.error);
  }
}

TEST_F(FilesTest, FileSetByEnvironmentReplacesDefaultList) {
  dir_.Write("global.conf", R"({"log-level": 1})");
  // The two files disagree on log-level, so the value 2 can only have come from the file named in
  // the environment.
  env_.Set("OXT_CONFIG_FILE", dir_.Write("env.conf", R"({"log-level": 2})"));
  r_.Declare();
  ASSERT_FALSE(r_.cfg.Parse({}));
  EXPECT_EQ(r_.level, 2);
}

// Holds a registry whose store is replaced by the fake before Declare runs, so that the reads in
// these tests are answered from memory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.UseFakeStore();
    r_.Declare();
  }
  // Reduces a result to name and value, dropping the full parameter path, so that a whole read can
  // be compared at once.
  std::map<std::string, std::string> Values(const Config::StoreRead& got) {
    std::map<std::string, std::string> out;
    for (const auto& [name, v] : got.values) out[name] = v.value;
    return out;
  }
  Registry r_;
};

TEST_F(StoreTest, EarlierPrefixWinsWithoutRecursion) {
  // "/a" and "/b/" name folders with or without the closing slash. x exists in both and keeps the
  // value from /a, which comes first. /a/sub/z lies one level too deep and /top lies outside both
  // folders.
  r_.store.params = {{"/a/x", "1"},     {"/a/y", "3"}, {"/b/x", "2"},
                     {"/a/sub/z", "4"}, {"/b/w", "5"}, {"/top", "6"}};
  Config::StoreRead got = r_.cfg.ReadParameterStore("/a,/b/");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Values(got), (std::map<std::string, std::string>{
                             {"x", "1"}, {"y", "3"}, {"w", "5"}}));
  EXPECT_EQ(got.values.at("x").parameter, "/a/x");
  // One parameter per page, each folder paged to its end.
  EXPECT_EQ(r_.store.requests,
            (std::vector<std::string>{"/a/|-", "/a/|1", "/b/|-", "/b/|1"}));
  EXPECT_EQ(r_.store.made, 1);

  r_.store.requests.clear();
  // Both pieces are the same folder, so the second pass finds only names that are already taken.
  got = r_.cfg.ReadParameterStore("/a/,/a");
  EXPECT_EQ(Values(got),
            (std::map<std::string, std::string>{{"x", "1"}, {"y", "3"}}));
  EXPECT_EQ(r_.store.made, 1);  // the client is kept

  // An empty piece is the root folder.
  got = r_.cfg.ReadParameterStore(",/a");
  EXPECT_EQ(Values(got), (std::map<std::string, std::string>{
                             {"top", "6"}, {"x", "1"}, {"y", "3"}}));
}

TEST_F(StoreTest, NoPrefixReadsNothing) {
  // An empty list of prefixes is not the same as an empty piece in a list: nothing is read and the
  // store client is not even created.
  Config::StoreRead got = r_.cfg.ReadParameterStore("");
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.values.empty());
  EXPECT_EQ(r_.store.made, 0);
}

TEST_F(StoreTest, RepeatedTokenEndsTheFolder) {
  r_.store.params = {{"/a/x", "1"}, {"/a/y", "2"}, {"/a/z", "3"}};
  r_.store.echo_token = true;
  Config::StoreRead got = r_.cfg.ReadParameterStore("/a");
  ASSERT_FALSE(got.err);
  // The first answer hands out token 1, and the request sending it gets 1 back. That ends the
  // folder without an error, so z on the third page stays unread.
  EXPECT_EQ(r_.store.requests, (std::vector<std::string>{"/a/|-", "/a/|1"}));
  EXPECT_EQ(Values(got),
            (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
}

// A store that keeps announcing more pages, with two tokens taking turns
// (which the repeated-token rule does not catch), is read up to the page
// cap, or up to the byte cap when its pages are large; what was read is
// kept with the error.
TEST_F(StoreTest, EndlessPagesStopAtTheCaps) {
  r_.store.params = {{"/a/x", "1"}};
  r_.store.alternate_tokens = true;
  Config::StoreRead got = r_.cfg.ReadParameterStore("/a");
  EXPECT_EQ(got.err.Message(),
            fmt::format("GetParametersByPath: gave up after {} pages, the "
                        "service still announcing more",
                        kMaxPages));
  EXPECT_EQ(r_.store.requests.size(), static_cast<size_t>(kMaxPages));
  EXPECT_EQ(Values(got), (std::map<std::string, std::string>{{"x", "1"}}));

  // Clearing the log makes the count below cover the second read alone.
  r_.store.requests.clear();
  // One value of 1 MiB on each page makes 64 × 1048576 = 67108864 bytes, which is the cap itself.
  // The other data counted takes the total past it on page 64, before the page cap is reached.
  r_.store.extra = {Parameter{"/a/big", std::string(1 << 20, 'v')}};
  got = r_.cfg.ReadParameterStore("/a");
  EXPECT_EQ(got.err.Message(),
            "GetParametersByPath: gave up after 64 pages holding more than "
            "67108864 bytes");
  EXPECT_EQ(r_.store.requests.size(), 64u);
}

TEST_F(StoreTest, AbsentEntriesAndFields) {
  r_.store.page_size = 10;
  r_.store.params = {{"/a/x", "1"}};
  // Entries that are absent, have no name, or have nothing after the folder are skipped. An absent
  // value becomes an empty string, and the second /a/x loses to the first.
  r_.store.extra = {std::nullopt, Parameter{std::nullopt, "v"},
                    Parameter{"/a/novalue", std::nullopt},
                    Parameter{"/a/", "too short"}, Parameter{"/a/x", "later"}};
  Config::StoreRead got = r_.cfg.ReadParameterStore("/a");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Values(got),
            (std::map<std::string, std::string>{{"x", "1"}, {"novalue", ""}}));
}

TEST_F(StoreTest, FailuresKeepWhatWasRead) {
  r_.store.params = {{"/a/x", "1"}, {"/b/y", "2"}};
  // The key needs the closing slash, because a prefix is completed to "/b/" before the request is
  // made.
  r_.store.failing["/b/"] = Error("ThrottlingException: slow down");
  Config::StoreRead got = r_.cfg.ReadParameterStore("/a,/b");
  EXPECT_EQ(got.err.Message(), "ThrottlingException: slow down");
  EXPECT_EQ(Values(got), (std::map<std::string, std::string>{{"x", "1"}}));

  // A call that yields no answer at all is reported as an error of its own, not taken for an empty
  // folder.
  r_.store.absent_answer = true;
  got = r_.cfg.ReadParameterStore("/a");
  EXPECT_EQ(got.err.Message(), "unexpected EOF");
}

}  // namespace
}  // namespace ox::config
