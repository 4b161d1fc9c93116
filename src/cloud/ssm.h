// SSM Parameter Store: GetParametersByPath over the JSON 1.1 protocol, the
// option registry's ParameterStore on top of it, and the installer that
// lets `--parameter-store-prefix` read options from the store.
//
//   config::Config cfg;
//   cloud::InstallParameterStore(cfg);  // before cfg.Parse()
//
// The store is read while options are parsed, before NewNetwork applies
// --proxy-uri. Its requests, and the STS calls its credentials may need, go
// as a stock HTTP client sends them: through the proxies the environment
// names (HTTPS_PROXY, HTTP_PROXY, NO_PROXY; never for loopback), never
// through --proxy-uri. Instance metadata and container credentials are
// reached directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/query.h"  // Time
#include "cloud/retry.h"
#include "config/parameter_store.h"
#include "config/registry.h"
#include "core/error.h"
#include "net/transport.h"

namespace ox::cloud {

struct GetParametersByPathInput {
  std::string path;  // "/myapp/prod"
  std::optional<bool> recursive{};
  std::optional<bool> with_decryption{};
  std::optional<int64_t> max_results{};  // 1..10
  std::optional<std::string> next_token{};
};

struct Parameter {
  std::optional<std::string> name;
  std::optional<std::string> type;   // String, StringList, SecureString
  std::optional<std::string> value;  // plaintext with WithDecryption
  std::optional<int64_t> version;
  std::optional<std::string> selector;
  std::optional<std::string> source_result;
  std::optional<Time> last_modified_date;
  std::optional<std::string> arn;
  std::optional<std::string> data_type;
};

struct GetParametersByPathOutput {
  std::optional<std::vector<Parameter>> parameters;
  // Absent on the last page; a page may hold no parameters and still have
  // one.
  std::optional<std::string> next_token;
};

// The request body in the model's member order (exposed for tests).
nlohmann::ordered_json GetParametersByPathBody(
    const GetParametersByPathInput& in);
// Reads an answer; a member of the wrong JSON type is an error.
Result<GetParametersByPathOutput> ReadGetParametersByPath(
    const nlohmann::json& body);

class SsmClient {
 public:
  virtual ~SsmClient() = default;
  // One page.
  virtual Result<GetParametersByPathOutput> GetParametersByPath(
      const GetParametersByPathInput& in) = 0;
};

using SsmClientOptions = ClientOptions;

// A client for `region` at https://ssm.<region>.<dns suffix>, or at
// AWS_ENDPOINT_URL_SSM / AWS_ENDPOINT_URL when set; thread-safe.
Result<std::unique_ptr<SsmClient>> NewSsmClient(const std::string& region,
                                                SsmClientOptions opts = {});

// The registry's parameter store over an SsmClient: each page asked with
// the folder path, WithDecryption true and the token; Recursive and
// MaxResults are not sent.
class SsmParameterStore : public config::ParameterStore {
 public:
  // `keep` is what the client needs alive (the transport it was made with).
  explicit SsmParameterStore(std::unique_ptr<SsmClient> client,
                             std::shared_ptr<void> keep = nullptr)
      : keep_(std::move(keep)), client_(std::move(client)) {}

  Result<std::optional<config::ParametersPage>> GetParametersByPath(
      const std::string& path,
      const std::optional<std::string>& next_token) override;

 private:
  std::shared_ptr<void> keep_;
  std::unique_ptr<SsmClient> client_;
};

// Makes the store for the registry: the region from DefaultRegion(), the
// default credential chain for that region (asked once here, so that a
// missing region or missing credentials is reported up front), requests
// through net::NewStockTransport().
// Errors read "failed to create ssm client: <why>".
Result<std::unique_ptr<config::ParameterStore>> NewParameterStore();

// Installs NewParameterStore as `cfg`'s parameter-store factory.
void InstallParameterStore(config::Config& cfg);

}  // namespace ox::cloud
