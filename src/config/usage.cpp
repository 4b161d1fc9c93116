// The registry describing itself: the text and JSON usage listings and the
// report of current values.
#include <fmt/format.h>

#include <string>

#include "config/registry.h"
#include "core/gotext.h"
#include "core/json_writer.h"

namespace ox::config {
namespace {

constexpr size_t kHelpColumn = 30;  // help text starts after this and a blank
constexpr std::string_view kCurrentHeader =
    "\n  Flag                         Current value\n"
    "--------------------------------------------\n";

// Counts code points, not bytes, so a two-byte "µ" takes one column. Text already at or past the
// width is left as it is.
void PadRight(std::string& s, size_t width) {
  size_t n = gotext::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
}

// One member of the listing: a key and its text.
void Member(JsonWriter& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

}  // namespace

// Goes through the shown flags twice: defaults and help first, then current values. It does not
// call Init itself, so the flags must already be declared, which Usage sees to.
std::string Config::UsageText(bool show_hidden) const {
  std::string out = fmt::format("{} is {}\n\n", name, synopsis);
  std::vector<const Flag*> shown;
  flags_->VisitAll([&](const Flag& f) {
    if (show_hidden || !IsHidden(f.name)) shown.push_back(&f);
  });
  for (const Flag* f : shown) {
    std::string s =
        fmt::format("  -{}={}", f->name, gotext::Quote(f->def_value));
    // Two blanks, a dash, a 24-character name and ="" make exactly 30 and keep the help on the
    // line. One character more moves it to the next line, at the same column.
    if (gotext::RuneCount(s) <= kHelpColumn) {
      PadRight(s, kHelpColumn);
    } else {
      s += '\n';
      s.append(kHelpColumn, ' ');
    }
    out += s;
    out += ' ';
    out += f->usage;
    out += '\n';
  }
  out += kCurrentHeader;
  for (const Flag* f : shown) {
    std::string name = "-" + f->name;
    // 28 plus the two leading blanks is kHelpColumn, so both tables line up; a longer name just
    // pushes its value right.
    PadRight(name, 28);
    // The mask wins over a redactor, whose function is then not even called.
    const bool masked = sensitive.contains(f->name);
    out += fmt::format("  {} {}\n", name,
                       gotext::Quote(masked ? "<sensitive>" : ShownValue(*f)));
  }
  return out;
}

std::string Config::UsageJSONText(bool show_hidden, bool indent) const {
  // Compact, or indented with two spaces per level (empty arrays stay "[]").
  JsonWriter w(JsonStyle{.escape = JsonEscape::kGo,
                         .key_separator = indent ? ": " : ":",
                         .indent = indent ? 2 : 0});
  w.BeginObject();
  Member(w, "name", name);
  Member(w, "version", version);
  // version and buildVersion are written even when empty; synopsis is left out.
  if (!synopsis.empty()) Member(w, "synopsis", synopsis);
  Member(w, "buildVersion", build_version);
  w.Key("options");
  w.BeginArray();
  flags_->VisitAll([&](const Flag& f) {
    const bool hidden_option = IsHidden(f.name);
    if (hidden_option && !show_hidden) return;
    w.BeginObject();
    Member(w, "name", f.name);
    Member(w, "description", f.usage);
    Member(w, "default", f.def_value);
    if (show_hidden) Member(w, "scope", hidden_option ? "hidden" : "public");
    w.EndObject();
  });
  w.EndArray();
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

void Config::Usage(bool show_hidden) {
  // Declares the built-in options if needed, and also clears the recorded sources, so a
  // CurrentConfig taken afterwards reports them empty.
  Init();
  out_(UsageText(show_hidden));
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  Init();
  out_(UsageJSONText(show_hidden, indent));
}

std::string Config::ShownValue(const Flag& f) const {
  auto it = redactors.find(f.name);
  return it == redactors.end() ? f.value->String() : it->second(f.value->String());
}

// Covers hidden options too and gives sensitive values unmasked unless a redactor changes them, so
// the caller must heed the sensitive mark before showing them.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  flags_->VisitAll([&](const Flag& f) {
    auto src = sources_.find(f.name);
    out[f.name] = CurrentOption{
        ShownValue(f), src == sources_.end() ? std::string() : src->second,
        sensitive.contains(f.name)};
  });
  return out;
}

}  // namespace ox::config
