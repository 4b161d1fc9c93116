// The one cloud parameter-store operation the option registry needs. The
// cloud client implements it and installs a factory on the registry
// (Config::parameter_store_factory); tests use a fake.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ox::config {

// One parameter of an answer; the service may leave fields out.
struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> value;  // decrypted
};

// One page of a by-path listing.
struct ParametersPage {
  std::vector<std::optional<Parameter>> parameters;  // absent entries skipped
  std::optional<std::string> next_token;  // absent or empty: last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;

  // Lists the parameters directly inside the folder `path` (ends in "/"),
  // not recursively, with decryption on and no page size set.
  // `next_token` is absent for the first page. An empty optional in the
  // result is an absent answer without an error; the reader reports it as
  // "unexpected EOF".
  virtual Result<std::optional<ParametersPage>> GetParametersByPath(
      const std::string& path,
      const std::optional<std::string>& next_token) = 0;
};

}  // namespace ox::config
