/*
 * Turns option text into typed variables and remembers which options have been assigned. A
 * declaration stores the default in the caller's variable, wraps the variable in a Value that
 * converts text, and files both under the option's name in formal_. Set, TrySet and the
 * command-line parser then find the entry by name, let its Value convert the text, and add the
 * name to state_.actual only if that succeeded. Options must therefore be declared before they are
 * assigned or parsed. The set keeps raw pointers to the variables, which have to outlive it.
 */
#include "config/flagset.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>

#include "core/gotext.h"

namespace ox::config {
namespace {

Error KindError(std::string_view text) { return Error(std::string(text)); }

// Called only for a failed conversion; a status other than kRange counts as malformed text.
Error NumError(gotext::NumStatus s) {
  return s == gotext::NumStatus::kRange ? KindError(kErrRange)
                                        : KindError(kErrParse);
}

// Each built-in kind converts first; Set stores the fallback on failure,
// TrySet stores nothing.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // An empty result means the text was not a boolean; the variable is then set to false and the
    // error returned.
    auto v = gotext::ParseBool(text);
    *p_ = v.value_or(false);
    return v ? Error() : KindError(kErrParse);
  }
  Error TrySet(std::string_view text) override {
    auto v = gotext::ParseBool(text);
    if (!v) return KindError(kErrParse);
    *p_ = *v;
    return Error();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Lets ParseOne accept the bare option as true, and keeps it from taking the next argument as a
  // value.
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // The parser's value is stored before the status is looked at, because on failure it carries
    // the fallback: the nearest limit for a number out of range, otherwise 0.
    auto r = gotext::ParseInt(text);
    *p_ = r.value;
    return r.Ok() ? Error() : NumError(r.status);
  }
  Error TrySet(std::string_view text) override {
    auto r = gotext::ParseInt(text);
    // Returning before the store is what keeps the old number, in contrast to Set.
    if (!r.Ok()) return NumError(r.status);
    *p_ = r.value;
    return Error();
  }
  std::string String() const override { return fmt::format("{}", *p_); }

 private:
  int64_t* p_;
};

class UintValue : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // As for signed integers, the result carries its own fallback and is stored whatever the
    // status.
    auto r = gotext::ParseUint(text);
    *p_ = r.value;
    return r.Ok() ? Error() : NumError(r.status);
  }
  Error TrySet(std::string_view text) override {
    auto r = gotext::ParseUint(text);
    if (!r.Ok()) return NumError(r.status);
    *p_ = r.value;
    return Error();
  }
  std::string String() const override { return fmt::format("{}", *p_); }

 private:
  uint64_t* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto v = gotext::ParseDuration(text);
    *p_ = v.value_or(std::chrono::nanoseconds(0));
    return v ? Error() : KindError(kErrParse);
  }
  Error TrySet(std::string_view text) override {
    auto v = gotext::ParseDuration(text);
    if (!v) return KindError(kErrParse);
    *p_ = *v;
    return Error();
  }
  std::string String() const override { return gotext::FormatDuration(*p_); }

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  // Every text is a valid string, so this cannot fail and TrySet needs no separate path.
  Error Set(std::string_view text) override {
    p_->assign(text);
    return Error();
  }
  Error TrySet(std::string_view text) override { return Set(text); }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// Cuts the text at commas and keeps the pieces that are not empty. For "x,,y" the pass at 0 yields
// x, the pass at 2 finds a comma at once and adds nothing, and the pass at 3 finds no comma and
// takes y up to the end. Setting comma to the size then moves start past the end, which stops the
// loop. Empty text gives an empty list.
std::vector<std::string> SplitNonEmpty(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

Error Value::TrySet(std::string_view text) {
  // The old text has to be taken before Set, which may overwrite the variable even when it fails.
  // Restoring relies on Set accepting what String returns, so a kind for which that does not hold
  // has to override this method.
  std::string before = String();
  Error err = Set(text);
  if (err) (void)Set(before);
  return err;
}

Error StringSlice::Set(std::string_view text) {
  *p_ = SplitNonEmpty(text);
  // The list has already been replaced here, so on this error the variable is left empty.
  return p_->empty() ? KindError(kErrEmptyList) : Error();
}

Error StringSlice::TrySet(std::string_view text) {
  // Splitting into a local first leaves the variable alone when no piece remains.
  std::vector<std::string> v = SplitNonEmpty(text);
  if (v.empty()) return KindError(kErrEmptyList);
  *p_ = std::move(v);
  return Error();
}

std::string StringSlice::String() const {
  return fmt::format("{}", fmt::join(*p_, ","));
}

Error Bundle::Set(std::string_view text) {
  // The map's default comparison takes only std::string keys, hence the copy of the text.
  auto it = options_.find(std::string(text));
  if (it == options_.end()) {
    return Errorf("invalid bundle value {}", text);
  }
  // Reached only for a known preset, so a failed Set leaves the old selection, which is why TrySet
  // can simply forward to it.
  selected_ = it->first;
  return Error();
}

// Expands the selected preset into option values. An entry "a=b=c" splits at the first "=" into a
// and "b=c", and a bare "a" becomes a with "true".
std::map<std::string, std::string> Bundle::Get() const {
  std::map<std::string, std::string> out;
  if (selected_.empty()) return out;
  auto it = options_.find(selected_);
  if (it == options_.end()) return out;
  for (const std::string& entry : it->second) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

// Every declaration ends up here. v is the pointer used for all later access, while owned only
// governs lifetime and is null when the caller keeps the object.
void FlagSet::Declare(std::unique_ptr<Value> owned, Value* v,
                      std::string_view name, std::string_view usage) {
  if (formal_.contains(name)) {
    // A duplicate is a bug in the program's declarations; nothing sensible
    // can follow.
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    // abort does not have to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  // The default text is read from the value right now, so the variable must already hold its
  // default when this runs. Each typed declaration therefore stores into *p first.
  Entry e{Flag{std::string(name), std::string(usage), v, v->String()},
          std::move(owned)};
  formal_.emplace(std::string(name), std::move(e));
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value,
                      std::string_view usage) {
  *p = value;
  auto v = std::make_unique<BoolValue>(p);
  // The pointer is taken before the move because the order in which arguments are evaluated is not
  // fixed, and v is null once moved from. The object itself stays where it is on the heap.
  Value* raw = v.get();
  Declare(std::move(v), raw, name, usage);
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value,
                     std::string_view usage) {
  *p = value;
  auto v = std::make_unique<IntValue>(p);
  Value* raw = v.get();
  Declare(std::move(v), raw, name, usage);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value,
                       std::string_view usage) {
  // Both integer kinds are 64-bit signed, so they share one Value class.
  IntVar(p, name, value, usage);
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t value,
                        std::string_view usage) {
  *p = value;
  auto v = std::make_unique<UintValue>(p);
  Value* raw = v.get();
  Declare(std::move(v), raw, name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value,
                          std::string_view usage) {
  *p = value;
  auto v = std::make_unique<DurationValue>(p);
  Value* raw = v.get();
  Declare(std::move(v), raw, name, usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name,
                        std::string value, std::string_view usage) {
  *p = std::move(value);
  auto v = std::make_unique<StringValue>(p);
  Value* raw = v.get();
  Declare(std::move(v), raw, name, usage);
}

void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string_view name,
                             std::vector<std::string> value,
                             std::string_view usage) {
  *p = std::move(value);
  auto v = std::make_unique<StringSlice>(p);
  Value* raw = v.get();
  Declare(std::move(v), raw, name, usage);
}

void FlagSet::BundleVar(Bundle* b, std::string_view name,
                        std::string_view usage) {
  // With no owner passed, the set never deletes the bundle; the caller must keep it alive as long
  // as the set.
  Declare(nullptr, b, name, usage);
}

void FlagSet::Var(Value* v, std::string_view name, std::string_view usage) {
  Declare(nullptr, v, name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  // The pointer leads into a map node, which stays put when further options are declared.
  return it == formal_.end() ? nullptr : &it->second.flag;
}

Error FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Error(fmt::format("no such flag -{}", name), ErrorKind::kNotFound);
  }
  // A failure returns before the insert, so the option does not count as set even though its
  // variable may now hold the fallback.
  OX_RETURN_IF_ERROR(it->second.flag.value->Set(text));
  state_.actual.insert(it->first);
  return Error();
}

Error FlagSet::TrySet(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Error(fmt::format("no such flag -{}", name), ErrorKind::kNotFound);
  }
  // Here a failure changes neither the variable nor the set state.
  OX_RETURN_IF_ERROR(it->second.flag.value->TrySet(text));
  state_.actual.insert(it->first);
  return Error();
}

bool FlagSet::IsSet(std::string_view name) const {
  // Unlike formal_, this set has no transparent comparison, so the name is copied into a string.
  return state_.actual.contains(std::string(name));
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // std::set orders std::string bytewise (as unsigned char), as the
  // listings need.
  for (const std::string& name : state_.actual) {
    auto it = formal_.find(name);
    // The names may come from RestoreState, which does not check them against the declarations, so
    // unknown ones are skipped.
    if (it != formal_.end()) fn(it->second.flag);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, entry] : formal_) fn(entry.flag);
}

// Consumes options from the front until ParseOne reports none. With {"--n", "5", "x", "--y"} it
// takes the first two, stops at x and leaves x and --y in Args(). Parsed() becomes true even if an
// error follows.
Error FlagSet::Parse(std::vector<std::string> args) {
  state_.parsed = true;
  state_.args = std::move(args);
  for (;;) {
    bool seen = false;
    // state_.args is shortened in place, so whatever is left when the loop ends is already the
    // result of Args().
    OX_RETURN_IF_ERROR(ParseOne(state_.args, seen));
    if (!seen) return Error();
  }
}

// Takes one option, with its value if it needs one, off the front of args. seen stays false when
// reading should stop, which together with an empty Error tells Parse that it is done.
Error FlagSet::ParseOne(std::vector<std::string>& args, bool& seen) {
  seen = false;
  if (args.empty()) return Error();
  // A copy, because the front element is erased below while s and the name cut from it are still
  // needed.
  const std::string s = args.front();
  if (s.size() < 2 || s[0] != '-') return Error();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      args.erase(args.begin());
      return Error();
    }
  }
  std::string name = s.substr(minuses);
  // Catches three or more dashes, as in "---x", and a missing name, as in "-=5". The argument is
  // still in args when this error returns.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Errorf("bad flag syntax: {}", s);
  }
  args.erase(args.begin());

  bool has_value = false;
  std::string value;
  // "=" cannot be the first character of the name.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    // For "--a=b=c" the value is "b=c". It has to be copied out before the name is shortened.
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Errorf("flag provided but not defined: -{}", name);
  }
  Value* v = it->second.flag.value;
  // A boolean takes its value only after "=". In "--v false" the option becomes true, and false
  // stays behind as the argument at which parsing stops.
  if (v->IsBoolFlag()) {
    if (has_value) {
      if (Error err = v->Set(value)) {
        return Errorf("invalid boolean value {} for -{}: {}",
                      gotext::Quote(value), name, err);
      }
    } else if (Error err = v->Set("true")) {
      return Errorf("invalid boolean flag {}: {}", name, err);
    }
  } else {
    // The next argument is taken whatever it looks like, so "--n -3" gives n the value -3, and
    // "--n --v" would take --v as the value.
    if (!has_value && !args.empty()) {
      value = args.front();
      args.erase(args.begin());
      has_value = true;
    }
    if (!has_value) return Errorf("flag needs an argument: -{}", name);
    if (Error err = v->Set(value)) {
      return Errorf("invalid value {} for flag -{}: {}", gotext::Quote(value),
                    name, err);
    }
  }
  // Marked only after the conversion succeeded, so sources that ask IsSet see just the options
  // that were really assigned.
  state_.actual.insert(it->first);
  seen = true;
  return Error();
}

}  // namespace ox::config
