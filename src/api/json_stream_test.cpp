// The answers' fast path (json_stream.h) against the document tree: every
// text decodes to the same record and the same error either way, and the
// plain ones are really read on the fast path.
#include "api/json_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/records.h"

namespace ox::api {
namespace {

template <typename T>
Error TreeDecode(std::string_view text, T* out) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  JsonReader r;
  ReadJson(*j, out, r);
  return r.Err();
}

// Decodes `text` both ways into a copy of `start`; returns whether the
// fast path took it.
template <typename T>
bool SameBothWays(std::string_view text, const T& start = T{}) {
  T fast = start;
  T tree = start;
  const Error fast_err = FromJson(text, &fast);
  const Error tree_err = TreeDecode(text, &tree);
  EXPECT_EQ(fast_err.Message(), tree_err.Message()) << text;
  EXPECT_TRUE(fast == tree) << text;
  T probe = start;
  return json_stream::Read(text, json_stream::SinkFor(&probe));
}

TEST(JsonStream, PlainAnswersTakeTheFastPathAndReadAsTheTreeDoes) {
  const std::string_view hosts[] = {
      R"({"data":[{"id":1,"uuid":"6f1c2a9e-1b7d-4c55-9a63-0d3c1e2f4a5b",)"
      R"("created":1700000000,"parent":7,"name":"docdb-1.cluster",)"
      R"("displayName":"one","bindings":["a","b"],"type":"docdb",)"
      R"("status":-3,"tags":[{"k":"v","n":[1,-2,3.5e2,true,null]},"x"],)"
      R"("options":{"a":"b"},"credentials":{"user":"u"},"hidden":true}]})",
      R"({"data":null})",
      R"({"data":[]})",
      R"(  {"data":[{"id":2}]}  trailing bytes are not read)",
      R"({"data":[{"name":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"}]})",
      "{\"data\":[{\"name\":\"h\xc3\xa9llo \xf0\x9f\x98\x80\"}]}",
      R"({"unknown":{"deep":[[{"x":1}]]},"data":[{"id":18446744073709551615}]})",
      R"({"data":[{"id":1,"displayName":null,"bindings":null,"tags":null}]})",
      R"({"data":[{"status":-0,"created":-0}]})",
      // Keys out of the table's order, names that begin as the expected
      // one does, an escaped name, the largest nineteen-digit number.
      R"({"data":[{"isNameUnique":true,"hidden":true,"id":5,"uuid":"u"}]})",
      R"({"data":[{"idx":1,"id":9999999999999999999,"i":2,"uuid":"u"}]})",
      R"({"data":[{"\u0069d":3,"uuid":"u"}]})",
  };
  for (std::string_view text : hosts) {
    EXPECT_TRUE(SameBothWays<HostList>(text)) << text;
  }
  EXPECT_TRUE(SameBothWays<StringMap>(R"({"a":"1","b":null,"a":"2"})",
                                      StringMap{{"kept", "yes"}}));
  EXPECT_TRUE(SameBothWays<std::optional<StringMap>>(
      R"({"a":"1"})", std::optional<StringMap>(StringMap{{"kept", "yes"}})));
  EXPECT_TRUE(SameBothWays<std::optional<StringMap>>("null"));
  EXPECT_TRUE(SameBothWays<ConfigData>(
      R"({"Elems":{"a":{"value":"1","source":"file"},"a":{"value":null}}})"));
  EXPECT_TRUE(SameBothWays<Event>(
      R"({"digest":"18446744073709551615","duration":1.25,"score":2})"));
  EXPECT_TRUE(SameBothWays<HostAgentsResponse>(
      R"({"data":[{"host":{"id":3},"agents":[{"agent":"a","osHost":3}]}],)"
      R"("results":[{"statusCode":200}]})"));
}

// What the fast path leaves to the tree: it must give up on these, and the
// outcome must still be the tree's.
TEST(JsonStream, AnythingButPlainIsLeftToTheTree) {
  const std::string_view hosts[] = {
      "",
      "   ",
      R"({"data":[{"ID":1,"id":2}]})",           // exact key wins
      R"({"data":[{"id":2,"ID":1}]})",
      R"({"data":[{"NAME":"folded"}]})",          // folded key
      R"({"data":[{"id":1,"id":2}]})",            // a key given twice
      R"({"data":[{"id":"1","name":2}]})",        // two type errors
      R"({"data":[{"id":-1}]})",
      R"({"data":[{"id":1.0}]})",
      R"({"data":[{"id":18446744073709551616}]})",
      R"({"data":[{"name":"\ud800"}]})",          // half a surrogate pair
      R"({"data":[{"name":"\udc00x"}]})",
      "{\"data\":[{\"name\":\"a\xffz\"}]}",       // bad UTF-8
      "{\"data\":[{\"name\":\"\xed\xa0\x80\"}]}",
      "{\"data\":[{\"name\":\"tab\there\"}]}",    // raw control byte
      R"({"data":[{"name":"\x"}]})",
      R"({"data":[{"id":01}]})",
      R"({"data":[{"id":1,}]})",
      R"({"data":[{"id":1})",                     // cut off
      R"({"data":[{"tags":[1e999]}]})",
      R"([{"id":1}])",                            // not an object
      "\xef\xbb\xbf{\"data\":[]}",                // byte order mark
  };
  for (std::string_view text : hosts) {
    EXPECT_FALSE(SameBothWays<HostList>(text)) << text;
  }
  // A key given again where the record expects it next, or escaped.
  EXPECT_FALSE(
      SameBothWays<HostList>(R"({"data":[{"uuid":"u","id":1,"uuid":"v"}]})"));
  EXPECT_FALSE(SameBothWays<HostList>(R"({"data":[{"id":1,"\u0069d":2}]})"));
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(SameBothWays<HostList>(R"({"x":)" + deep + "}"));
  EXPECT_FALSE(SameBothWays<Event>(R"({"digest":"12x"})"));
  EXPECT_FALSE(SameBothWays<Event>(R"({"digest":12})"));
  EXPECT_FALSE(SameBothWays<StringMap>(R"({"a":1})"));
}

// Strings are scanned a word at a time: an escape, a non-ASCII byte, a raw
// control byte or the closing quote at every offset within and across
// words must read as the tree reads it.
TEST(JsonStream, StringStopsAtEveryOffsetReadAsTheTreeDoes) {
  // The stop, and whether the fast path takes the string (a raw control
  // byte or bad UTF-8 is left to the tree).
  const std::pair<std::string_view, bool> stops[] = {
      {"", true},     {"\\n", true}, {"\\\"", true},
      {"\xc3\xa9", true}, {"\t", false}, {"\xff", false}};
  for (const auto& [stop, plain] : stops) {
    for (size_t before = 0; before <= 17; ++before) {
      const std::string text = "{\"data\":[{\"name\":\"" +
                               std::string(before, 'a') + std::string(stop) +
                               "tail\",\"id\":1}]}";
      EXPECT_EQ(SameBothWays<HostList>(text), plain) << text;
    }
  }
}

// A text that does not parse leaves the record as it was.
TEST(JsonStream, FailedParseLeavesTheRecord) {
  StringMap m{{"kept", "yes"}};
  EXPECT_TRUE(FromJson(R"({"a":"1","b":)", &m));
  EXPECT_EQ(m, (StringMap{{"kept", "yes"}}));
}

}  // namespace
}  // namespace ox::api
