/*
 * Exercises FlagSet and Bundle through their public calls, with no Config involved. Options binds
 * one flag of each kind to its own fields, and most FlagSet tests start from a new one. Two tables
 * carry the bulk of the cases: KindCases feeds the same texts to Set and TrySet, whose results
 * differ only on failure, and the ParseCase rows drive whole command lines through Parse. Each row
 * builds its own Options, so no set state or value leaks into the next.
 */
#include "config/flagset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ox::config {
namespace {

using std::chrono::nanoseconds;

// One option of every kind, declared with non-zero defaults so that the
// fallback values are visible.
struct Options {
  // These initializers differ from the defaults declared below, so reading 7 or 60 seconds right
  // after construction proves that the declaration itself wrote the variable.
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  nanoseconds d{0};
  std::string s;
  std::vector<std::string> l;
  // The flags hold the addresses of the fields above, so an Options has to stay where it was
  // built; the tests keep it as a local and never copy it.
  FlagSet fs{"prog"};

  Options() {
    fs.BoolVar(&b, "b", true, "a boolean");
    fs.IntVar(&i, "i", 7, "an integer");
    fs.Uint64Var(&u, "u", 8, "an unsigned integer");
    fs.DurationVar(&d, "d", std::chrono::seconds(60), "a duration");
    fs.StringVar(&s, "s", "dflt", "a string");
    fs.StringSliceVar(&l, "l", {"x", "y"}, "a list");
  }
  // Gives the current text, not def_value. The name must be declared: Lookup returns null for an
  // unknown one and the result is dereferenced unchecked.
  std::string Text(const std::string& name) const {
    return fs.Lookup(name)->value->String();
  }
};

// An Error converts to true when it carries a failure, so ASSERT_FALSE around Set or Parse, here
// and below, demands success.
TEST(FlagSetTest, DeclarationStoresDefaultAndItsText) {
  Options o;
  EXPECT_TRUE(o.b);
  EXPECT_EQ(o.i, 7);
  EXPECT_EQ(o.d, std::chrono::seconds(60));
  EXPECT_EQ(o.l, (std::vector<std::string>{"x", "y"}));
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"b", "true"}, {"i", "7"},    {"u", "8"},
      {"d", "1m0s"}, {"s", "dflt"}, {"l", "x,y"}};
  for (const auto& [name, def] : defaults) {
    EXPECT_EQ(o.fs.Lookup(name)->def_value, def) << name;
  }
  // The default text never follows later assignments.
  ASSERT_FALSE(o.fs.Set("i", "12"));
  EXPECT_EQ(o.fs.Lookup("i")->def_value, "7");
  EXPECT_EQ(o.fs.Lookup("nope"), nullptr);
}

struct KindCase {
  std::string name;
  std::string text;
  std::string error;  // empty: success
  std::string after;  // text form after Set (the fallback on failure)
};

// Integer texts take base prefixes and underscores: -0x1F is -(16 + 15) = -31, 017 and 0o17 are
// both 15, and 0b_1_01 is binary 101 = 5. A number past the range falls back to the nearest limit,
// while unparsable text falls back to zero. Durations need a known unit, except a bare 0. Lists
// drop empty pieces and fail when none remain.
const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> kCases = {
      {"b", "F", "", "false"},
      {"b", "True", "", "true"},
      {"b", "yes", "parse error", "false"},
      {"i", "-0x1F", "", "-31"},
      {"i", "0o17", "", "15"},
      {"i", "017", "", "15"},
      {"i", "0b_1_01", "", "5"},
      {"i", "abc", "parse error", "0"},
      {"i", "9223372036854775808", "value out of range", "9223372036854775807"},
      {"i", "-9223372036854775809", "value out of range",
       "-9223372036854775808"},
      {"u", "18446744073709551615", "", "18446744073709551615"},
      {"u", "-1", "parse error", "0"},
      {"u", "18446744073709551616", "value out of range",
       "18446744073709551615"},
      {"d", "1.5h", "", "1h30m0s"},
      {"d", "2h45m", "", "2h45m0s"},
      {"d", "300ms", "", "300ms"},
      {"d", "0", "", "0s"},
      {"d", "1d", "parse error", "0s"},
      {"d", "10", "parse error", "0s"},
      {"s", "", "", ""},
      {"s", "a b,c", "", "a b,c"},
      {"l", "a,,b", "", "a,b"},
      {"l", " a , b", "", " a , b"},
      {"l", ",,", "empty list", ""},
      {"l", "", "empty list", ""},
  };
  return kCases;
}

// On failure the variable loses its default: "abc" turns i from 7 into 0, not back into 7.
TEST(FlagSetTest, SetConvertsOrStoresTheFallback) {
  for (const KindCase& c : KindCases()) {
    Options o;
    Error err = o.fs.Set(c.name, c.text);
    EXPECT_EQ(err.Message(), c.error) << c.name << "=" << c.text;
    EXPECT_EQ(o.Text(c.name), c.after) << c.name << "=" << c.text;
    // Only a successful assignment enters the set state.
    EXPECT_EQ(o.fs.IsSet(c.name), c.error.empty()) << c.name << "=" << c.text;
  }
}

TEST(FlagSetTest, TrySetLeavesTheVariableAloneOnFailure) {
  for (const KindCase& c : KindCases()) {
    Options o;
    // Taken before the attempt, because a failed TrySet must leave the declared default: i still
    // reads "7" after "abc", where Set would leave "0".
    const std::string before = o.Text(c.name);
    Error err = o.fs.TrySet(c.name, c.text);
    EXPECT_EQ(err.Message(), c.error) << c.name << "=" << c.text;
    EXPECT_EQ(o.Text(c.name), c.error.empty() ? c.after : before)
        << c.name << "=" << c.text;
    EXPECT_EQ(o.fs.IsSet(c.name), c.error.empty());
  }
}

TEST(FlagSetTest, ListKeepsPiecesUntrimmed) {
  Options o;
  ASSERT_FALSE(o.fs.Set("l", "a,,b"));
  // Compares the pieces themselves, since the joined text would not show where the splits fell.
  // The second Set also shows that an assignment replaces the list instead of appending to it.
  EXPECT_EQ(o.l, (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(o.fs.Set("l", " a , b"));
  EXPECT_EQ(o.l, (std::vector<std::string>{" a ", " b"}));
}

TEST(FlagSetTest, SetUnknownName) {
  Options o;
  Error err = o.fs.Set("nope", "1");
  EXPECT_EQ(err.Message(), "no such flag -nope");
  // Config::SetMultipleKeeping depends on this kind to tell an undeclared name, which it passes
  // over silently, from a bad value, which it may warn about.
  EXPECT_EQ(err.Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(o.fs.TrySet("nope", "1").Message(), "no such flag -nope");
}

struct ParseCase {
  std::vector<std::string> args;
  std::string error;
  std::vector<std::string> left;
  std::vector<std::pair<std::string, std::string>> values;  // name, text
  // Listed in visit order, not command-line order: s given before i is still expected as i, s.
  std::vector<std::string> set;                             // set state
};

TEST(FlagSetTest, CommandLineSyntax) {
  // A non-boolean flag takes the next argument even if it starts with a dash, so "-s -b" stores
  // "-b" in s and leaves b at its default. A boolean takes a value only after "=", so in "-b
  // false" the word "false" ends the flags. A lone "-" stays among the leftovers, whereas "--" is
  // consumed. The raw strings hold literal backslashes: the message escapes quotes and control
  // bytes.
  const std::vector<ParseCase> cases = {
      {{"-s", "v", "rest", "-i=1"}, "", {"rest", "-i=1"}, {{"s", "v"}}, {"s"}},
      {{"--s=v", "--i", "3"}, "", {}, {{"s", "v"}, {"i", "3"}}, {"i", "s"}},
      {{"-s=a=b"}, "", {}, {{"s", "a=b"}}, {"s"}},
      {{"-s", "-b"}, "", {}, {{"s", "-b"}, {"b", "true"}}, {"s"}},
      {{"-s=a", "-s", "b"}, "", {}, {{"s", "b"}}, {"s"}},
      {{"-", "-s=x"}, "", {"-", "-s=x"}, {{"s", "dflt"}}, {}},
      {{"--", "-s=x"}, "", {"-s=x"}, {{"s", "dflt"}}, {}},
      {{"x", "-s=x"}, "", {"x", "-s=x"}, {{"s", "dflt"}}, {}},
      {{"-b=false", "-b", "false", "-s=x"},
       "",
       {"false", "-s=x"},
       {{"b", "true"}},
       {"b"}},
      {{"---x"}, "bad flag syntax: ---x", {}, {}, {}},
      {{"-=x"}, "bad flag syntax: -=x", {}, {}, {}},
      {{"--=x"}, "bad flag syntax: --=x", {}, {}, {}},
      {{"-nope=1"}, "flag provided but not defined: -nope", {}, {}, {}},
      {{"-s"}, "flag needs an argument: -s", {}, {}, {}},
      {{"-b=maybe"},
       R"(invalid boolean value "maybe" for -b: parse error)",
       {},
       {{"b", "false"}},
       {}},
      {{"-b=\"\x01"},
       R"(invalid boolean value "\"\x01" for -b: parse error)",
       {},
       {},
       {}},
      {{"-u", "-1"},
       R"(invalid value "-1" for flag -u: parse error)",
       {},
       {{"u", "0"}},
       {}},
      {{"-i=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -i: value out of range)",
       {},
       {{"i", "9223372036854775807"}},
       {}},
      {{"-d", "5"},
       R"(invalid value "5" for flag -d: parse error)",
       {},
       {{"d", "0s"}},
       {}},
      {{"-l", ",,"},
       R"(invalid value ",," for flag -l: empty list)",
       {},
       {{"l", ""}},
       {}},
      // The first failure stops the parse; earlier options stay set.
      {{"-s=ok", "-u=x", "-i=2"},
       R"(invalid value "x" for flag -u: parse error)",
       {},
       {{"s", "ok"}, {"i", "7"}},
       {"s"}},
  };
  for (const ParseCase& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    Options o;
    Error err = o.fs.Parse(c.args);
    EXPECT_EQ(err.Message(), c.error) << label;
    // Holds for failing rows too: Parse marks the set as parsed even when it returns an error.
    EXPECT_TRUE(o.fs.Parsed());
    // Leftover arguments are checked only on success; the empty lists in failing rows claim
    // nothing.
    if (c.error.empty()) {
      EXPECT_EQ(o.fs.Args(), c.left) << label;
    }
    for (const auto& [name, text] : c.values) {
      EXPECT_EQ(o.Text(name), text) << label << name;
    }
    std::vector<std::string> set;
    o.fs.Visit([&](const Flag& f) { set.push_back(f.name); });
    EXPECT_EQ(set, c.set) << label;
  }
}

TEST(FlagSetTest, VisitsInByteOrder) {
  FlagSet fs("prog");
  bool v[5];
  fs.BoolVar(&v[0], "b-x", false, "");
  fs.BoolVar(&v[1], "B", false, "");
  fs.BoolVar(&v[2], "a", false, "");
  fs.BoolVar(&v[3], "\xC3\xA9", false, "");  // sorts after ASCII
  fs.BoolVar(&v[4], "b", false, "");
  std::vector<std::string> all;
  fs.VisitAll([&](const Flag& f) { all.push_back(f.name); });
  // "B" (0x42) precedes "a" (0x61), and "b" precedes "b-x" as its prefix. The last name starts
  // with 0xC3, which sorts last only if bytes compare as unsigned.
  EXPECT_EQ(all, (std::vector<std::string>{"B", "a", "b", "b-x", "\xC3\xA9"}));
  ASSERT_FALSE(fs.Set("b-x", "1"));
  ASSERT_FALSE(fs.Set("B", "1"));
  std::vector<std::string> set;
  fs.Visit([&](const Flag& f) { set.push_back(f.name); });
  EXPECT_EQ(set, (std::vector<std::string>{"B", "b-x"}));
}

TEST(FlagSetTest, SaveAndRestoreParseState) {
  Options o;
  const FlagSet::State empty = o.fs.SaveState();
  ASSERT_FALSE(o.fs.Parse({"-s=x", "left"}));
  const FlagSet::State parsed = o.fs.SaveState();
  // Going back to the empty snapshot and then forward again shows that a snapshot is unaffected by
  // later changes. Config::CollectBundleHits needs this to parse the arguments once as a trial and
  // undo it before the main pass.
  o.fs.RestoreState(empty);
  EXPECT_FALSE(o.fs.Parsed());
  EXPECT_FALSE(o.fs.IsSet("s"));
  EXPECT_TRUE(o.fs.Args().empty());
  EXPECT_EQ(o.s, "x");  // values are not part of the state
  o.fs.RestoreState(parsed);
  EXPECT_TRUE(o.fs.Parsed());
  EXPECT_TRUE(o.fs.IsSet("s"));
  EXPECT_EQ(o.fs.Args(), std::vector<std::string>{"left"});
}

TEST(FlagSetTest, SharedVariableUnderTwoNames) {
  FlagSet fs("prog");
  bool help = false;
  fs.BoolVar(&help, "help", false, "Show this usage message");
  fs.BoolVar(&help, "h", false, "Show this usage message");
  ASSERT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(help);
  // Only "-h" was given, so "help" can read true only because its text comes from the shared
  // variable. Config::Init declares its own help flags this way.
  EXPECT_EQ(fs.Lookup("help")->value->String(), "true");
}

// Uses two separate variables so that the name alone causes the clash.
void DeclareTwice() {
  FlagSet fs("prog");
  std::string a;
  std::string b;
  fs.StringVar(&a, "x", "", "");
  fs.StringVar(&b, "x", "", "");
}

TEST(FlagSetDeathTest, DuplicateNameStopsTheProgram) {
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its standard
  // error, so the message has to be written there before the program ends.
  EXPECT_DEATH(DeclareTwice(), "prog flag redefined: x");
}

TEST(BundleTest, PresetValues) {
  // Entries split at the first "=", so "expr=a=b" gives expr the value "a=b"; one without "="
  // counts as "true", and the later poll wins.
  Bundle bundle(Bundle::Presets{
      {"fast", {"poll=5s", "verbose", "expr=a=b", "poll=6s"}}, {"empty", {}}});
  EXPECT_TRUE(bundle.Get().empty());  // nothing selected
  EXPECT_EQ(bundle.String(), "");
  ASSERT_FALSE(bundle.Set("fast"));
  EXPECT_EQ(bundle.String(), "fast");
  EXPECT_EQ(bundle.Get(),
            (std::map<std::string, std::string>{
                {"poll", "6s"}, {"verbose", "true"}, {"expr", "a=b"}}));
  EXPECT_EQ(bundle.Set("slow").Message(), "invalid bundle value slow");
  // A rejected name leaves the earlier selection in place.
  EXPECT_EQ(bundle.Selected(), "fast");
  ASSERT_FALSE(bundle.Set("empty"));
  EXPECT_TRUE(bundle.Get().empty());
}

TEST(BundleTest, DeclaredOnTheSet) {
  FlagSet fs("prog");
  Bundle bundle(Bundle::Presets{{"fast", {"x=1"}}});
  fs.BundleVar(&bundle, "preset", "a preset");
  EXPECT_EQ(fs.Lookup("preset")->def_value, "");
  // The flag's message wraps the bundle's own. The successful Parse that follows shows that a
  // failed one does not keep the same set from being parsed again.
  EXPECT_EQ(
      fs.Parse({"-preset", "nope"}).Message(),
      R"(invalid value "nope" for flag -preset: invalid bundle value nope)");
  ASSERT_FALSE(fs.Parse({"-preset", "fast"}));
  EXPECT_EQ(bundle.Selected(), "fast");
  EXPECT_TRUE(fs.IsSet("preset"));
}

}  // namespace
}  // namespace ox::config
