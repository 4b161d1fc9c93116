// The option set: declared options bound to the caller's variables, their
// value kinds, the set state (which options a source has assigned) and the
// command-line parser.
//
//   ox::config::FlagSet fs("prog");
//   uint64_t host_id;
//   fs.Uint64Var(&host_id, "host-id", 0, "Perform work related to this host
//   ID"); if (ox::Error err = fs.Parse({"--host-id=12", "rest"})) { ... }
//   // host_id == 12, fs.IsSet("host-id"), fs.Args() == {"rest"}
//
// The set prints nothing: every failure reaches the caller as an Error whose
// message is what users see. Not thread-safe; used from one thread during
// start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ox::config {

// Error texts of the value kinds; assignment returns them unwrapped.
inline constexpr std::string_view kErrParse = "parse error";
inline constexpr std::string_view kErrRange = "value out of range";
inline constexpr std::string_view kErrEmptyList = "empty list";

// One value kind bound to a variable.
class Value {
 public:
  virtual ~Value() = default;

  // Converts `text` and stores the result. On failure the variable still
  // receives the kind's fallback (false, 0, the nearest limit for an
  // integer out of range, the zero duration, the empty list) and the kind's
  // error is returned.
  virtual Error Set(std::string_view text) = 0;

  // As Set, but on failure the variable keeps its value. The default
  // restores the previous text form; the built-in kinds convert first and
  // store only on success.
  virtual Error TrySet(std::string_view text);

  // The current text form.
  virtual std::string String() const = 0;

  // True for kinds that the command line may name without a value.
  virtual bool IsBoolFlag() const { return false; }
};

// List of strings bound to a vector: Set splits at every ",", drops empty
// pieces (no trimming) and replaces the list; no piece left is "empty list"
// (the list is then empty). String joins the elements with ",".
class StringSlice : public Value {
 public:
  explicit StringSlice(std::vector<std::string>* p) : p_(p) {}
  Error Set(std::string_view text) override;
  Error TrySet(std::string_view text) override;
  std::string String() const override;

 private:
  std::vector<std::string>* p_;
};

// A bundle option: its text names one preset of other option values.
// Each preset entry is "name=value" (only the first "=" splits) or a bare
// "name" standing for "name=true".
class Bundle : public Value {
 public:
  using Presets = std::map<std::string, std::vector<std::string>>;

  explicit Bundle(Presets options) : options_(std::move(options)) {}

  // Selects the preset named `text`; a text naming none fails with
  // "invalid bundle value <text>" and leaves the selection as it was.
  Error Set(std::string_view text) override;
  Error TrySet(std::string_view text) override { return Set(text); }
  std::string String() const override { return selected_; }

  // The selected preset's values (a later entry overwrites an earlier one
  // for the same option); empty when nothing is selected.
  std::map<std::string, std::string> Get() const;

  const std::string& Selected() const { return selected_; }
  const Presets& Options() const { return options_; }

 private:
  Presets options_;
  std::string selected_;
};

// A declared option as the visitors see it.
struct Flag {
  std::string name;
  std::string usage;      // help text
  Value* value;           // never null
  std::string def_value;  // text form at declaration, never changed
};

class FlagSet {
 public:
  // What the registry saves and puts back around its sandboxed passes.
  struct State {
    std::set<std::string> actual;  // the set state
    bool parsed = false;
    std::vector<std::string> args;  // left over by the last Parse
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Declarations. Each stores `value` into *p and records the text form as
  // the default. The variables must outlive the set. Declaring a name twice
  // is a programming error: the process aborts with
  // "<set name> flag redefined: <name>".
  // The plain integer and the 64-bit integer kinds behave the same: both are
  // 64-bit signed.
  void BoolVar(bool* p, std::string_view name, bool value,
               std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value,
              std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value,
                std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t value,
                 std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string value,
                 std::string_view usage);
  void StringSliceVar(std::vector<std::string>* p, std::string_view name,
                      std::vector<std::string> value, std::string_view usage);
  // A caller-owned bundle; its default text is its selection now.
  void BundleVar(Bundle* b, std::string_view name, std::string_view usage);
  // Any caller-owned kind; the default text is v->String() now.
  void Var(Value* v, std::string_view name, std::string_view usage);

  // Null when no option has that name.
  const Flag* Lookup(std::string_view name) const;

  // Assignment by name. An undeclared name fails with
  // "no such flag -<name>" (ErrorKind::kNotFound); a bad text fails with
  // the kind's error (the variable receives the fallback). Success puts the
  // option into the set state.
  Error Set(std::string_view name, std::string_view text);
  // As Set, but a bad text leaves the variable untouched.
  Error TrySet(std::string_view name, std::string_view text);

  bool IsSet(std::string_view name) const;

  // Visit the options in the set state / all options, ascending byte order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Parses a command line (program name excluded). Reading stops without
  // error at "-", at an argument not starting with "-", and after "--"
  // (consumed); the rest is left in Args(). Returns the first failure with
  // the user-facing message ("bad flag syntax: ...",
  // "flag provided but not defined: -x", "flag needs an argument: -x",
  // "invalid boolean value %q for -x: ...", "invalid value %q for flag -x:
  // ...").
  Error Parse(std::vector<std::string> args);
  bool Parsed() const { return state_.parsed; }
  const std::vector<std::string>& Args() const { return state_.args; }

  State SaveState() const { return state_; }
  void RestoreState(State s) { state_ = std::move(s); }

 private:
  struct Entry {
    Flag flag;
    std::unique_ptr<Value> owned;  // null for caller-owned values
  };

  void Declare(std::unique_ptr<Value> owned, Value* v, std::string_view name,
               std::string_view usage);
  Error ParseOne(std::vector<std::string>& args, bool& seen);

  std::string name_;
  std::map<std::string, Entry, std::less<>> formal_;
  State state_;
};

}  // namespace ox::config
