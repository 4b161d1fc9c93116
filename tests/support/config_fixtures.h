// Helpers for the option registry's tests: a registry shaped like the
// agent's whose output and exit are captured, a parameter-store fake, and a
// fixture with a scratch directory and an environment that is put back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ox::config::testing {

// Captures what a registry prints and the exit it asks for.
struct Captured {
  std::string out;
  std::string err;
  std::optional<int> exit_code;

  void Attach(Config& c) {
    c.SetOutput([this](std::string_view s) { out += s; });
    c.SetErrorOutput([this](std::string_view s) { err += s; });
    c.SetExit([this](int code) { exit_code = code; });
  }
};

// Parameter-store fake: folders hold their parameters directly (no
// recursion); pages of `page_size` entries with the next index as token.
struct FakeStoreData {
  std::map<std::string, std::string> params;  // full name → value
  size_t page_size = 1;
  std::vector<std::string> requests;     // "path|token" ("-": none)
  std::map<std::string, Error> failing;  // path → error to return
  bool absent_answer = false;
  bool echo_token = false;  // answer a later page with the request's token
  // Every page is the first and announces a next one: "A", "B", "A", ...
  bool alternate_tokens = false;
  std::vector<std::optional<Parameter>> extra;  // appended to every answer
  int made = 0;                                 // clients made by the factory
};

class FakeStore : public ParameterStore {
 public:
  explicit FakeStore(FakeStoreData* d) : d_(d) {}
  Result<std::optional<ParametersPage>> GetParametersByPath(
      const std::string& path,
      const std::optional<std::string>& token) override {
    d_->requests.push_back(path + "|" + token.value_or("-"));
    if (auto it = d_->failing.find(path); it != d_->failing.end()) {
      return Unexpected(it->second);
    }
    if (d_->absent_answer) return std::optional<ParametersPage>();
    std::vector<std::pair<std::string, std::string>> kids;
    for (const auto& [name, value] : d_->params) {
      if (name.size() > path.size() && name.starts_with(path) &&
          name.find('/', path.size()) == std::string::npos) {
        kids.emplace_back(name, value);
      }
    }
    size_t start = token && !d_->alternate_tokens ? std::stoul(*token) : 0;
    ParametersPage page;
    for (size_t i = start; i < kids.size() && i < start + d_->page_size; ++i) {
      page.parameters.push_back(Parameter{kids[i].first, kids[i].second});
    }
    for (const auto& e : d_->extra) page.parameters.push_back(e);
    if (start + d_->page_size < kids.size()) {
      page.next_token = std::to_string(start + d_->page_size);
    }
    if (d_->echo_token && token) page.next_token = token;
    if (d_->alternate_tokens) page.next_token = token == "A" ? "B" : "A";
    return page;
  }

 private:
  FakeStoreData* d_;
};

// A registry shaped like an agent's, with a test-only bundle option and a
// prefix of its own so that the real environment does not leak in.
struct Registry {
  Config cfg;
  Captured cap;
  FakeStoreData store;

  uint64_t host_id = 0;
  std::string proxy;
  std::string token;
  int64_t level = 0;
  int64_t max_size = 0;
  std::chrono::nanoseconds poll{0};
  std::vector<std::string> aggr;
  bool dry = false;
  Bundle preset{Bundle::Presets{{"fast", {"poll-interval=5s", "log-level=6"}},
                                {"quiet", {"log-level=1", "dry-run"}},
                                {"bad", {"log-max-size=huge"}}}};

  Registry() {
    cfg.name = "prog";
    cfg.version = "1.2";
    cfg.build_version = "b77";
    cfg.env_prefix = "OXT";
    cap.Attach(cfg);
  }

  // Declares the options; the fields above must be final by now.
  void Declare() {
    cfg.Init();
    cfg.hidden.push_back("dry-run");
    FlagSet& fs = cfg.Flags();
    fs.Uint64Var(&host_id, "host-id", 0,
                 "Perform work related to this host ID");
    fs.StringVar(&proxy, "proxy-uri", "", "The URI for a proxy");
    fs.StringVar(&token, "api-token", "", "The token to use");
    fs.IntVar(&level, "log-level", 4, "Logging level");
    fs.Int64Var(&max_size, "log-max-size", 50, "Max. size (in MB)");
    fs.DurationVar(&poll, "poll-interval", std::chrono::seconds(60),
                   "Poll interval");
    fs.StringSliceVar(&aggr, "aggr-uri", {"a", "b"}, "Aggregator URIs");
    fs.BoolVar(&dry, "dry-run", false, "Mute writes");
    fs.BundleVar(&preset, "preset", "Choose a preset");
    cfg.sensitive.insert("api-token");
  }

  void UseFakeStore() {
    cfg.SetParameterStoreFactory(
        [this]() -> Result<std::unique_ptr<ParameterStore>> {
          ++store.made;
          return std::make_unique<FakeStore>(&store);
        });
  }

  std::string Source(const std::string& name) const {
    auto it = cfg.Sources().find(name);
    return it == cfg.Sources().end() ? "" : it->second;
  }
  std::string Text(const std::string& name) const {
    return cfg.Flags().Lookup(name)->value->String();
  }
};

// A registry (above) with a scratch directory and an environment without
// the developer's OXT_* variables; its configuration-file list names a
// missing file, then one the tests may write ("global.conf").
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearPrefixed("OXT_");
    r_.cfg.config_file = (dir_ / "missing.conf") + "," + (dir_ / "global.conf");
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  Registry r_;
};

}  // namespace ox::config::testing
