// Changes the process environment for one test and puts it back afterwards:
//
//   ScopedEnv env;
//   env.ClearPrefixed("AWS_");        // none of the developer's AWS_* settings
//   env.Set("AWS_REGION", "eu-west-1");
//   env.Unset("HTTPS_PROXY");
//
// Every variable it sets or unsets gets its old value (or absence) back when
// the object goes. A prefix given to ClearPrefixed is owned for the rest of
// the object's life: at the end every variable with that prefix is removed,
// also those the code under test or the test set directly with setenv, and
// then the ones that were there before come back.
//
// Thread safety: none; the environment is process-wide, so use it only
// while no other thread reads the environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ox::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Set(const std::map<std::string, std::string>& vars);
  void Unset(const std::string& name);
  // Unsets every variable whose name starts with `prefix`.
  void ClearPrefixed(std::string_view prefix);

 private:
  bool Owned(std::string_view name) const;
  void Remember(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<std::string> prefixes_;
};

// The names of the variables now set whose names start with `prefix`.
std::vector<std::string> EnvNamesWithPrefix(std::string_view prefix);

}  // namespace ox::testsupport
