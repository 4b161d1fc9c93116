/*
 * Checks the path helpers against literal input and output pairs, including the cases where
 * cleaning is skipped.
 */
#include "runtime/runpaths.h"

#include <gtest/gtest.h>

namespace ox::runtime {
namespace {

TEST(CleanPath, MatchesGoPathClean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"},
      {"../../a", "../../a"}, {"a/../..", ".."},   {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// A replacement is cleaned together with its surroundings: "/a/", "c/.." and "/b" join to
// "/a//c/..//b", which cleans to "/a/b". A second placeholder stays, because only the first match
// is replaced.
TEST(ReplacePathPart, ReplacesFirstPlaceholderAndCleans) {
  const struct {
    const char *path, *part, *repl, *want;
  } cases[] = {
      {"{RUNDIR}/ox-aggregator/ipc.gob", "{RUNDIR}", "/var/run/ombrivex",
       "/var/run/ombrivex/ox-aggregator/ipc.gob"},
      {"{RUNDIR}/x", "{RUNDIR}", "/run/", "/run/x"},
      {"/a/{RUNDIR}/b", "{RUNDIR}", "c/..", "/a/b"},
      {"{RUNDIR}/{RUNDIR}", "{RUNDIR}", "/r", "/r/{RUNDIR}"},
      // Entries without the placeholder pass through untouched, uncleaned.
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/ombrivex", "127.0.0.1:8034"},
      {"a//b", "{RUNDIR}", "/r", "a//b"},
      {"{RUNDIR}/x", "", "/r", "{RUNDIR}/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.repl), c.want) << c.path;
  }
}

TEST(JoinPath, SkipsEmptyPiecesAndCleans) {
  EXPECT_EQ(JoinPath({"", "x.log"}), "x.log");
  EXPECT_EQ(JoinPath({"/var/log/ombrivex/", "x.log"}), "/var/log/ombrivex/x.log");
  // Cleaning runs on the joined text "logs/../run/a", so the ".." removes logs; the empty piece
  // adds no slash.
  EXPECT_EQ(JoinPath({"logs/../run", "", "a"}), "run/a");
  // Nothing to join gives "", not the "." that CleanPath returns for an empty path.
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(ReplacePathPartSlice, MapsEveryElement) {
  std::vector<std::string> in{"{RUNDIR}/ox-aggregator/ipc.gob", "127.0.0.1:8034"};
  EXPECT_EQ(ReplacePathPartSlice(in, "{RUNDIR}", "/var/run/ombrivex"),
            (std::vector<std::string>{"/var/run/ombrivex/ox-aggregator/ipc.gob",
                                      "127.0.0.1:8034"}));
  // An empty list gives an empty list.
  EXPECT_TRUE(ReplacePathPartSlice({}, "{RUNDIR}", "/r").empty());
}

}  // namespace
}  // namespace ox::runtime
