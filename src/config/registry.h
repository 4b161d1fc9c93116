// The option registry: all of a program's options, filled at start-up from
// the command line, the environment, JSON configuration files and the cloud
// parameter store, in that order of precedence, with a record of which
// source set each option.
//
//   int main(int argc, char** argv) {
//     ox::config::Config::SetProcessArgs(argc, argv);
//     ox::config::Config cfg;
//     cfg.Name = "prog";
//     cfg.env_prefix = "OX";
//     cfg.Init();
//     cfg.Flags().Uint64Var(&host_id, "host-id", 0, "...");
//     cfg.sensitive.insert("api-token");
//     if (ox::Error err = cfg.Parse()) { /* report, exit 1 */ }
//     ...
//     cfg.SetMultipleWithSource("api", fetched);
//   }
//
// Parse itself ends the process (exit code 0) for the version,
// build-version, help, h and help-json options, after printing to the
// output. Errors are returned, never printed; the one exception is a bad
// value in the environment or the parameter store, which is skipped with a
// warning line on the error output.
//
// Not thread-safe: used from the main thread during start-up only. The
// options bind to fields of this object, so it is neither copied nor moved.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/flagset.h"
#include "config/parameter_store.h"
#include "core/error.h"

namespace ox::config {

// An option's current value and the source that set it.
struct CurrentOption {
  std::string value;   // current text form, in clear
  std::string source;  // empty when no source set the option
  bool sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Source names recorded for the options.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";

class Config {
 public:
  using StoreFactory = std::function<Result<std::unique_ptr<ParameterStore>>()>;
  using Writer = std::function<void(std::string_view)>;
  using Exiter = std::function<void(int)>;

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Record fields, set by the program before Init/Parse.
  std::string name;         // program name; also names the option set
  std::string version;      // program version
  std::string synopsis;     // one paragraph; left out of the JSON when empty
  std::string config_file;  // comma-separated files; default of config-file
  std::string env_prefix;   // environment variables "<env_prefix>_..."
  std::string parameter_store_prefix;  // default of parameter-store-prefix
  std::vector<std::string> hidden;   // left out of the usage listings
  std::set<std::string> sensitive;   // masked in listings
  // Options whose value may hold a secret part (a password inside a proxy
  // URI): the listing and CurrentConfig show the value through the
  // function, the option itself keeps it whole.
  std::map<std::string, std::function<std::string(std::string_view)>> redactors;
  std::string build_version;

  // Hands the process's arguments over once, from main; Parse() with no
  // list reads them (program name excluded).
  static void SetProcessArgs(int argc, char** argv);

  // Safe to call repeatedly. The first call creates the option set named
  // Name, declares the built-in options (config-file, parameter-store-prefix,
  // version, build-version, help, h, help-json), appends "h" and
  // "build-version" to `hidden` and empties `sensitive`. Every call empties
  // the recorded sources and bundle values.
  void Init();

  // The option set to declare options on. REQUIRES: Init() has run.
  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }

  // Fills every option from the sources. Parse() reads the process
  // arguments under source "cmdline"; Parse(args) reads `args` (no program
  // name) under "args"; ParseLists uses its first list under "args", or the
  // process arguments when given none. Returns the first error that stops
  // it. For version/build-version/help/help-json it prints to the output
  // and calls the exit function with 0; should that return (tests), Parse
  // returns no error at once.
  Error Parse();
  Error Parse(std::vector<std::string> args);
  Error ParseLists(const std::vector<std::vector<std::string>>& lists);

  // Environment entries "NAME=value" → option name → value: entries that
  // start with "<env_prefix>_" and contain "="; the rest of the name with
  // "_" → "-", lower-cased.
  std::map<std::string, std::string> Normalize(
      const std::vector<std::string>& environ) const;

  // After Parse: applies option name → text under `source` to the options
  // no source has set yet; bundle options select their preset (unless one
  // is selected already) and contribute its values. Failures are ignored.
  void SetMultipleWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values);

  // Every option (hidden ones included) with its text (through its
  // redactor, if it has one), source and whether it is sensitive.
  CurrentOptions CurrentConfig() const;

  // Text usage listing on the output. Calls Init first.
  void Usage(bool show_hidden);
  // JSON usage listing on the output; "scope" members exactly when hidden
  // options are shown; indent = two spaces per level. Calls Init first.
  void UsageJSON(bool show_hidden, bool indent);

  // The text and JSON listings as strings (what Usage/UsageJSON print).
  std::string UsageText(bool show_hidden) const;
  std::string UsageJSONText(bool show_hidden, bool indent) const;

  // Installs what makes the parameter-store client. Without one, a
  // non-empty parameter-store prefix makes Parse fail with
  // "parameter store is not available in this build".
  void SetParameterStoreFactory(StoreFactory f) {
    store_factory_ = std::move(f);
  }

  // Seams for tests. Defaults: standard output (flushed), standard error
  // (flushed), and flushing both streams then std::_Exit.
  void SetOutput(Writer w) { out_ = std::move(w); }
  void SetErrorOutput(Writer w) { err_ = std::move(w); }
  void SetExit(Exiter e) { exit_ = std::move(e); }

  // Recorded state: option name → source; source → bundle values.
  const std::map<std::string, std::string>& Sources() const { return sources_; }
  const std::map<std::string, std::map<std::string, std::string>>& Bundles()
      const {
    return bundles_;
  }

  // ---- Building blocks of Parse, public so that tests can reach them. ----

  // Reads one JSON configuration file and assigns its members under
  // "cfgfile". A file that cannot be opened is skipped unless config-file
  // is in the set state; a read error skips the file.
  Error ReadFile(const std::string& path);
  // Assigns the members of one file's content.
  Error ReadJsonBuffer(std::string_view bytes);

  // A value read from the parameter store, with the parameter it came from.
  struct StoreValue {
    std::string parameter;
    std::string value;
  };
  struct StoreRead {
    std::map<std::string, StoreValue> values;  // option name → value
    Error err;  // values then holds what was read before the failure
  };
  // Reads the folders named by comma-separated `prefixes`; the earlier
  // prefix (or parameter) wins. Makes the client first if there is none.
  StoreRead ReadParameterStore(const std::string& prefixes);

  // Assigns by name under `source`, skipping options already in the set
  // state; a failed assignment stores the kind's fallback. Returns the last
  // error.
  Error SetMultiple(const std::string& source,
                    const std::map<std::string, std::string>& values);

  // The bundle pre-pass: learns which bundle options the command line, the
  // environment and the configuration files select (Bundles()[source],
  // ["environ"], ["cfgfile"]), then puts back the parse state, config_file
  // and sources.
  Error CollectBundleHits(const std::string& source,
                          const std::vector<std::string>& args);

 private:
  // A value with the outside name it came from, for warnings.
  struct Origin {
    std::string variable;
    std::string value;
  };

  Error ParseWith(const std::string& source,
                  const std::vector<std::string>& args);
  static std::map<std::string, Origin> NormalizeEntries(
      const std::string& env_prefix, const std::vector<std::string>& entries);
  std::map<std::string, Origin> EnvironOptions() const;
  // Assigns values from the environment or the parameter store: a bad value
  // leaves the option as it was and, when `where` is given, is reported on
  // the error output by its variable's name (never its value).
  void SetMultipleKeeping(const std::string& source,
                          const std::map<std::string, Origin>& values,
                          const char* where);
  Error ReadConfigFiles();
  Error EnsureStore();
  std::map<std::string, std::string> Flatten() const;
  bool IsHidden(std::string_view name) const;
  std::string ShownValue(const Flag& f) const;
  void Finish(int code);

  std::unique_ptr<FlagSet> flags_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStore> store_;
  StoreFactory store_factory_;

  // Built-in boolean options.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  Writer out_;
  Writer err_;
  Exiter exit_;
};

}  // namespace ox::config
