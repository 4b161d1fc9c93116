#include "config/registry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/exit.h"
#include "core/strings.h"

extern char** environ;

namespace ox::config {
namespace {

std::vector<std::string>& ProcessArgs() {
  static std::vector<std::string> args;
  return args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

void WriteTo(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The reason given in a warning about a skipped value. Only the kinds' own
// texts are passed on: other messages (a bundle's) quote the value, which
// may be a secret.
std::string_view WarningReason(const Error& err) {
  const std::string& m = err.Message();
  if (m == kErrParse || m == kErrRange || m == kErrEmptyList) return m;
  return "invalid value";
}

}  // namespace

Config::Config()
    : out_([](std::string_view s) { WriteTo(stdout, s); }),
      err_([](std::string_view s) { WriteTo(stderr, s); }),
      exit_([](int code) { ExitNow(code); }) {}

Config::~Config() = default;

void Config::SetProcessArgs(int argc, char** argv) {
  std::vector<std::string>& args = ProcessArgs();
  args.clear();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
}

void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(name);
    flags_->StringVar(&config_file, "config-file", config_file,
                      "Read configuration from this array of files");
    flags_->StringVar(&parameter_store_prefix, "parameter-store-prefix",
                      parameter_store_prefix,
                      "Parameter store prefixes comma separated");
    flags_->BoolVar(&version_, "version", false, "Show version and exit");
    flags_->BoolVar(&build_version_, "build-version", false,
                    "Show build version and exit");
    flags_->BoolVar(&help_, "help", false, "Show this usage message");
    flags_->BoolVar(&help_, "h", false, "Show this usage message");
    flags_->BoolVar(&help_json_, "help-json", false,
                    "Show this usage message as JSON");
    hidden.push_back("h");
    hidden.push_back("build-version");
    sensitive.clear();
  }
  bundles_.clear();
  sources_.clear();
}

Error Config::Parse() { return ParseLists({}); }

Error Config::Parse(std::vector<std::string> args) {
  return ParseLists({std::move(args)});
}

Error Config::ParseLists(const std::vector<std::vector<std::string>>& lists) {
  if (lists.empty())
    return ParseWith(std::string(kSourceCmdline), ProcessArgs());
  return ParseWith(std::string(kSourceArgs), lists.front());
}

Error Config::ParseWith(const std::string& source,
                        const std::vector<std::string>& args) {
  Init();
  if (env_prefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }
  OX_RETURN_IF_ERROR(CollectBundleHits(source, args));
  if (!parameter_store_prefix.empty()) OX_RETURN_IF_ERROR(EnsureStore());

  OX_RETURN_IF_ERROR(SetMultiple(std::string(kSourceCmdline),
                                 bundles_[std::string(kSourceCmdline)]));
  OX_RETURN_IF_ERROR(SetMultiple(std::string(kSourceArgs),
                                 bundles_[std::string(kSourceArgs)]));

  // The command line may overwrite what its bundles set; an option counts
  // as set by the command line only when its text actually changed.
  std::map<std::string, std::string> before = Flatten();
  OX_RETURN_IF_ERROR(flags_->Parse(args));
  flags_->Visit([&](const Flag& f) {
    auto it = before.find(f.name);
    std::string old = it == before.end() ? std::string() : it->second;
    if (f.value->String() != old) sources_[f.name] = source;
  });

  // The pre-pass may have left these variables true from the environment or
  // a file; only the command line (or its bundles) may ask for them.
  if (version_ && flags_->IsSet("version")) {
    out_(fmt::format("{} version {}\n", name, version));
    Finish(0);
    return Error();
  }
  if (build_version_ && flags_->IsSet("build-version")) {
    out_(fmt::format("{}\n", build_version));
    Finish(0);
    return Error();
  }

  const std::string environ_source(kSourceEnviron);
  SetMultipleKeeping(environ_source, EnvironOptions(), "the environment");
  OX_RETURN_IF_ERROR(SetMultiple(environ_source, bundles_[environ_source]));

  OX_RETURN_IF_ERROR(ReadConfigFiles());
  const std::string cfgfile_source(kSourceCfgfile);
  OX_RETURN_IF_ERROR(SetMultiple(cfgfile_source, bundles_[cfgfile_source]));

  StoreRead store = ReadParameterStore(parameter_store_prefix);
  OX_RETURN_IF_ERROR(store.err);
  std::map<std::string, Origin> from_store;
  for (auto& [name, v] : store.values) {
    from_store[name] = Origin{v.parameter, v.value};
  }
  SetMultipleKeeping(std::string(kSourceAwsps), from_store,
                     "the parameter store");

  if (help_json_) {
    UsageJSON(false, false);
    Finish(0);
    return Error();
  }
  if (help_) {
    Usage(false);
    Finish(0);
    return Error();
  }
  return Error();
}

void Config::Finish(int code) { exit_(code); }

std::map<std::string, Config::Origin> Config::NormalizeEntries(
    const std::string& env_prefix, const std::vector<std::string>& entries) {
  std::map<std::string, Origin> m;
  const std::string prefix = env_prefix + "_";
  for (const std::string& e : entries) {
    if (!e.starts_with(prefix)) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string n = AsciiStrToLower(
        std::string_view(e).substr(prefix.size(), eq - prefix.size()));
    std::ranges::replace(n, '_', '-');
    m[n] = Origin{e.substr(0, eq), e.substr(eq + 1)};
  }
  return m;
}

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  for (auto& [name, origin] : NormalizeEntries(env_prefix, entries)) {
    out[name] = std::move(origin.value);
  }
  return out;
}

std::map<std::string, Config::Origin> Config::EnvironOptions() const {
  return NormalizeEntries(env_prefix, ProcessEnviron());
}

Error Config::SetMultiple(const std::string& source,
                          const std::map<std::string, std::string>& values) {
  if (values.empty()) return Error();
  const std::set<std::string> already = flags_->SaveState().actual;
  Error last;
  for (const auto& [name, text] : values) {
    if (already.contains(name)) continue;  // an earlier source won
    if (Error err = flags_->Set(name, text)) {
      last = err;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

void Config::SetMultipleKeeping(const std::string& source,
                                const std::map<std::string, Origin>& values,
                                const char* where) {
  if (values.empty()) return;
  const std::set<std::string> already = flags_->SaveState().actual;
  for (const auto& [option, origin] : values) {
    if (already.contains(option)) continue;
    Error err = flags_->TrySet(option, origin.value);
    if (!err) {
      sources_[option] = source;
    } else if (err.Kind() != ErrorKind::kNotFound && where != nullptr) {
      // A bad value must not silently replace the option's value; the
      // operator learns which variable to fix, but not its (maybe secret)
      // content.
      err_(fmt::format("{}: ignoring {} from {}: {}\n", name, origin.variable,
                       where, WarningReason(err)));
    }
  }
}

void Config::SetMultipleWithSource(
    const std::string& source,
    const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> from_bundles;
  flags_->VisitAll([&](const Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    auto* b = dynamic_cast<Bundle*>(f.value);
    if (b == nullptr) {
      plain[f.name] = it->second;
      return;
    }
    if (!b->Selected().empty()) return;
    if (b->Set(it->second)) return;  // names no preset
    for (auto& [k, v] : b->Get()) from_bundles[k] = v;
  });
  // As with the environment, a bad value from the caller's source (the
  // monitoring service) keeps the option as it was instead of the fallback:
  // a log level of "x" must not switch logging off.
  std::map<std::string, Origin> keyed;
  for (auto& [name, value] : plain) keyed[name] = Origin{name, value};
  const std::string where = "the " + source + " source";
  SetMultipleKeeping(source, keyed, where.c_str());
  (void)SetMultiple(source, from_bundles);
}

Error Config::CollectBundleHits(const std::string& source,
                                const std::vector<std::string>& args) {
  const FlagSet::State saved_state = flags_->SaveState();
  const std::string saved_config_file = config_file;
  const std::map<std::string, std::string> saved_sources = sources_;
  // Option values are not put back: the main pass assigns them again.
  auto restore = [&] {
    flags_->RestoreState(saved_state);
    config_file = saved_config_file;
    sources_ = saved_sources;
  };

  // The set state grows from phase to phase, so that a lower source never
  // replaces what a higher one set: an environment's config-file must not
  // bring in a file the command line replaced, nor its
  // parameter-store-prefix undo an empty one on the command line. A bundle
  // counts for the phase that first put it into the set state.
  std::set<std::string> counted;
  auto collect = [&] {
    std::map<std::string, std::string> hits;
    flags_->Visit([&](const Flag& f) {
      auto* b = dynamic_cast<Bundle*>(f.value);
      if (b == nullptr || counted.contains(f.name)) return;
      counted.insert(f.name);
      for (auto& [k, v] : b->Get()) hits[k] = v;
    });
    return hits;
  };

  if (Error err = flags_->Parse(args)) {
    restore();
    return err;
  }
  bundles_[source] = collect();

  // Quiet here: the main pass reports bad environment values once.
  SetMultipleKeeping(std::string(kSourceEnviron), EnvironOptions(), nullptr);
  bundles_[std::string(kSourceEnviron)] = collect();

  if (!config_file.empty()) {
    if (Error err = ReadConfigFiles()) {
      restore();
      return err;
    }
    bundles_[std::string(kSourceCfgfile)] = collect();
  }
  restore();
  return Error();
}

Error Config::ReadConfigFiles() {
  if (config_file.empty()) return Error();
  // Split a copy: a file may itself set config-file.
  const std::string list = config_file;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string path = list.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    OX_RETURN_IF_ERROR(ReadFile(path));
    if (comma == std::string::npos) return Error();
    start = comma + 1;
  }
}

Error Config::EnsureStore() {
  if (store_) return Error();
  if (!store_factory_) {
    return Error("parameter store is not available in this build");
  }
  Result<std::unique_ptr<ParameterStore>> made = store_factory_();
  if (!made) return made.error();
  if (!*made) return Error("failed to create ssm client");
  store_ = std::move(*made);
  return Error();
}

std::map<std::string, std::string> Config::Flatten() const {
  std::map<std::string, std::string> out;
  flags_->Visit([&](const Flag& f) { out[f.name] = f.value->String(); });
  return out;
}

bool Config::IsHidden(std::string_view name) const {
  for (const std::string& h : hidden) {
    if (h == name) return true;
  }
  return false;
}

}  // namespace ox::config
