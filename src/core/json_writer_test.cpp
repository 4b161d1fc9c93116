/*
 * Checks the string escaper against a table of inputs and forms, then has the writer produce one
 * small document under three styles. Outputs are compared as whole strings, so a stray separator,
 * space or escape fails the test.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ox {
namespace {

TEST(AppendJsonString, EachFormEscapesWhatItsReaderNeeds) {
  using enum JsonEscape;
  // Raw literals spell out backslashes that must appear in the output; ordinary literals supply
  // real DEL and UTF-8 bytes.
  const struct {
    std::string_view in;
    JsonEscape how;
    std::string_view want;
  } cases[] = {
      {"<a&b>\x7f", kGo, "\"<a&b>\x7f\""},
      {"<a&b>\x7f", kGoHtmlSafe,
       R"("\u003ca\u0026b\u003e)"
       "\x7f\""},
      {"<a&b>\x7f", kAscii, R"("<a&b>\u007f")"},
      {"q\"\\\n\x01", kAscii, R"("q\"\\\n\u0001")"},
      {"\xc3\xa9\xe2\x80\xa8", kGo, "\"\xc3\xa9\\u2028\""},
      {"\xc3\xa9\xe2\x80\xa8", kAscii, R"("\u00e9\u2028")"},
      {"\xf0\x9f\x98\x80", kGo, "\"\xf0\x9f\x98\x80\""},
      {"\xf0\x9f\x98\x80", kAscii, R"("\ud83d\ude00")"},
      {"a\xff", kGo, R"("a\ufffd")"},
      {"a\xff", kAscii, R"("a\ufffd")"},
      {"\xef\xbf\xbd", kGo, "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, c.how);
    EXPECT_EQ(out, c.want) << c.in << " as " << static_cast<int>(c.how);
  }
}

TEST(JsonWriter, StyleSetsSeparatorsAndIndentation) {
  auto write = [](const JsonStyle& style) {
    JsonWriter w(style);
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(-1);
    w.Bool(true);
    w.EndArray();
    w.Key("e");
    w.BeginArray();
    // Closing at once leaves the container's first flag set, so even the indented style prints []
    // without a line break.
    w.EndArray();
    w.EndObject();
    return w.Take();
  };
  EXPECT_EQ(write({}), R"({"a":[-1,true],"e":[]})");
  EXPECT_EQ(write({.item_separator = ", ", .key_separator = ": "}),
            R"({"a": [-1, true], "e": []})");
  // The item separator keeps its default comma here, as the line break already follows it.
  EXPECT_EQ(write({.key_separator = ": ", .indent = 2}),
            "{\n  \"a\": [\n    -1,\n    true\n  ],\n  \"e\": []\n}");
}

}  // namespace
}  // namespace ox
