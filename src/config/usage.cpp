// The registry describing itself: the text and JSON usage listings and the
// report of current values.
#include <fmt/format.h>

#include <string>

#include "config/registry.h"
#include "core/gotext.h"

namespace ox::config {
namespace {

constexpr size_t kHelpColumn = 30;  // help text starts after this and a blank
constexpr std::string_view kCurrentHeader =
    "\n  Flag                         Current value\n"
    "--------------------------------------------\n";

void padRight(std::string& s, size_t width) {
  size_t n = gotext::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
}

// Minimal writer for the listing document, compact or indented with two
// spaces per level (empty arrays stay "[]").
class JsonWriter {
 public:
  explicit JsonWriter(bool indent) : indent_(indent) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Member(std::string_view key, std::string_view value) {
    Key(key);
    element();
    gotext::AppendJsonString(out_, value, false);
  }
  void Key(std::string_view key) {
    element();
    gotext::AppendJsonString(out_, key, false);
    out_ += indent_ ? ": " : ":";
    after_key_ = true;
  }
  std::string Take() { return std::move(out_); }

 private:
  // Positions the writer for a new element of the current container.
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
      newline();
    }
  }
  void open(char c) {
    element();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_ += c;
  }
  void newline() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }

  bool indent_;
  bool after_key_ = false;
  std::vector<bool> first_;  // per open container: nothing written yet
  std::string out_;
};

}  // namespace

std::string Config::UsageText(bool show_hidden) const {
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  std::vector<const Flag*> shown;
  flags_->VisitAll([&](const Flag& f) {
    if (show_hidden || !isHidden(f.name)) shown.push_back(&f);
  });
  for (const Flag* f : shown) {
    std::string s =
        fmt::format("  -{}={}", f->name, gotext::Quote(f->def_value));
    if (gotext::RuneCount(s) <= kHelpColumn) {
      padRight(s, kHelpColumn);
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
    padRight(name, 28);
    const bool masked = sensitive.contains(f->name);
    out += fmt::format("  {} {}\n", name,
                       gotext::Quote(masked ? "<sensitive>" : shownValue(*f)));
  }
  return out;
}

std::string Config::UsageJSONText(bool show_hidden, bool indent) const {
  JsonWriter w(indent);
  w.BeginObject();
  w.Member("name", Name);
  w.Member("version", Version);
  if (!Synopsis.empty()) w.Member("synopsis", Synopsis);
  w.Member("buildVersion", BuildVersion);
  w.Key("options");
  w.BeginArray();
  flags_->VisitAll([&](const Flag& f) {
    const bool hidden_option = isHidden(f.name);
    if (hidden_option && !show_hidden) return;
    w.BeginObject();
    w.Member("name", f.name);
    w.Member("description", f.usage);
    w.Member("default", f.def_value);
    if (show_hidden) w.Member("scope", hidden_option ? "hidden" : "public");
    w.EndObject();
  });
  w.EndArray();
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

void Config::Usage(bool show_hidden) {
  Init();
  out_(UsageText(show_hidden));
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  Init();
  out_(UsageJSONText(show_hidden, indent));
}

std::string Config::shownValue(const Flag& f) const {
  auto it = redactors.find(f.name);
  return it == redactors.end() ? f.value->String() : it->second(f.value->String());
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  flags_->VisitAll([&](const Flag& f) {
    auto src = sources_.find(f.name);
    out[f.name] = CurrentOption{
        shownValue(f), src == sources_.end() ? std::string() : src->second,
        sensitive.contains(f.name)};
  });
  return out;
}

}  // namespace ox::config
