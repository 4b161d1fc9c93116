// Reading members of the small JSON documents that credential sources
// answer with (credential_process, container credentials, instance
// metadata).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ox::cloud {

// The member `key` of the object `j` as text; absent when `j` is not an
// object or the member is missing or not a string.
inline std::optional<std::string> JsonText(const nlohmann::json& j,
                                           const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ox::cloud
