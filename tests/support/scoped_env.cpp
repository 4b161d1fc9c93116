/*
 * Remembers what a variable held before its first change and writes that back on destruction. Set
 * and Unset go through Remember, which fills saved_; ClearPrefixed unsets the matching names and
 * then records the prefix, after which Remember skips names under it.
 */
#include "support/scoped_env.h"

#include <stdlib.h>
#include <unistd.h>  // environ

namespace ox::testsupport {

// Returns copies of the names, so callers can unset variables while looping over the result
// although unsetenv rearranges environ.
std::vector<std::string> EnvNamesWithPrefix(std::string_view prefix) {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

ScopedEnv::~ScopedEnv() {
  for (const std::string& prefix : prefixes_) {
    for (const std::string& name : EnvNamesWithPrefix(prefix)) {
      ::unsetenv(name.c_str());
    }
  }
  // Must follow the prefix sweep, which would otherwise remove values just put back. A nullopt
  // means the variable was absent, which differs from an empty value.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Set(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) Set(name, value);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::ClearPrefixed(std::string_view prefix) {
  for (const std::string& name : EnvNamesWithPrefix(prefix)) Unset(name);
  // Recorded after the loop: were the prefix owned already, Remember would skip these names and
  // their old values would be lost.
  if (!Owned(prefix)) prefixes_.emplace_back(prefix);
}

bool ScopedEnv::Owned(std::string_view name) const {
  for (const std::string& prefix : prefixes_) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Only the value from before the first change counts; under an owned prefix
// every value from before was saved when the prefix was cleared.
void ScopedEnv::Remember(const std::string& name) {
  if (saved_.contains(name) || Owned(name)) return;
  const char* old = ::getenv(name.c_str());
  saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
}

}  // namespace ox::testsupport
