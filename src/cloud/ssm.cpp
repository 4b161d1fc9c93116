/*
 * Fetches SSM parameters by path one page at a time and offers them to the option registry as a
 * parameter store. A store request goes down through the client, which builds the JSON body, sends
 * it and has the answer checked and turned into structs, and an error at any step comes back as
 * the Result. No layer here loops over pages: the caller hands the returned token in again until
 * none comes back. The factory works in a fixed order, region, then credentials, then client,
 * since each needs the one before.
 */
#include "cloud/ssm.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/endpoints.h"
#include "cloud/jsonproto.h"
#include "net/proxy_choice.h"

namespace ox::cloud {
namespace {

constexpr std::string_view kOp = "GetParametersByPath";

// Reads members of one JSON object, remembering the first of the wrong
// type; null counts as absent.
class JsonReader {
 public:
  // Keeps only a reference, so the object must outlive the reader.
  explicit JsonReader(const nlohmann::json& obj) : obj_(obj) {}

  std::optional<std::string> String(const char* key) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return Fail(key, "a string");
    return v->get<std::string>();
  }
  // Only JSON integers pass: 3 is read, while 3.0 and "3" are recorded as errors.
  std::optional<int64_t> Int(const char* key) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_integer()) return Fail(key, "an integer");
    return v->get<int64_t>();
  }
  std::optional<Time> Timestamp(const char* key) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number()) return EpochSeconds(v->get<double>());
    if (v->is_string()) {
      if (Result<Time> t = ParseTimestamp(v->get<std::string>())) return *t;
    }
    return Fail(key, "a time stamp");
  }

  // The readers return nullopt for an absent member and for a wrong type alike, so callers must
  // check this after reading to tell them apart.
  Error err;

 private:
  const nlohmann::json* Find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::nullopt_t Fail(const char* key, const char* want) {
    if (!err) err = Errorf("{}: {} is not {}", kOp, key, want);
    return std::nullopt;
  }

  const nlohmann::json& obj_;
};

class SsmClientImpl : public SsmClient {
 public:
  explicit SsmClientImpl(ServiceConfig cfg)
      : client_(std::move(cfg), "AmazonSSM") {}

  Result<GetParametersByPathOutput> GetParametersByPath(
      const GetParametersByPathInput& in) override {
    Result<nlohmann::json> r = client_.Call(kOp, GetParametersByPathBody(in));
    if (!r) return Unexpected(r.error());
    return ReadGetParametersByPath(*r);
  }

 private:
  JsonClient client_;
};

}  // namespace

nlohmann::ordered_json GetParametersByPathBody(
    const GetParametersByPathInput& in) {
  // ordered_json keeps insertion order, so the order of these assignments is the order on the
  // wire. An unset optional is left out, while one set to false is sent as false.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Path"] = in.path;
  if (in.recursive) body["Recursive"] = *in.recursive;
  if (in.with_decryption) body["WithDecryption"] = *in.with_decryption;
  if (in.max_results) body["MaxResults"] = *in.max_results;
  if (in.next_token) body["NextToken"] = *in.next_token;
  return body;
}

Result<GetParametersByPathOutput> ReadGetParametersByPath(
    const nlohmann::json& body) {
  if (!body.is_object()) {
    return Unexpected(Errorf("{}: the answer is not a JSON object", kOp));
  }
  GetParametersByPathOutput out;
  JsonReader rd(body);
  // A wrong type here is only reported after the list has been read, so an error inside Parameters
  // is returned first.
  out.next_token = rd.String("NextToken");
  auto params = body.find("Parameters");
  if (params != body.end() && !params->is_null()) {
    if (!params->is_array()) {
      return Unexpected(Errorf("{}: Parameters is not a list", kOp));
    }
    // Makes an empty list differ from a missing or null one: [] gives an engaged, empty vector,
    // the others leave nullopt.
    out.parameters.emplace();
    for (const nlohmann::json& item : *params) {
      if (item.is_null()) continue;
      if (!item.is_object()) {
        return Unexpected(Errorf("{}: a parameter is not an object", kOp));
      }
      JsonReader p(item);
      Parameter param;
      param.name = p.String("Name");
      param.type = p.String("Type");
      param.value = p.String("Value");
      param.version = p.Int("Version");
      param.selector = p.String("Selector");
      param.source_result = p.String("SourceResult");
      param.last_modified_date = p.Timestamp("LastModifiedDate");
      param.arn = p.String("ARN");
      param.data_type = p.String("DataType");
      // One check covers all the reads above; a single bad member fails the whole page.
      if (p.err) return Unexpected(p.err);
      out.parameters->push_back(std::move(param));
    }
  }
  if (rd.err) return Unexpected(rd.err);
  return out;
}

Result<std::unique_ptr<SsmClient>> NewSsmClient(const std::string& region,
                                                SsmClientOptions opts) {
  Result<ServiceConfig> cfg =
      MakeServiceConfig(kSsmService, region, std::move(opts));
  if (!cfg) return Unexpected(cfg.error());
  return std::make_unique<SsmClientImpl>(std::move(*cfg));
}

Result<std::optional<config::ParametersPage>>
SsmParameterStore::GetParametersByPath(
    const std::string& path, const std::optional<std::string>& next_token) {
  GetParametersByPathInput in;
  in.path = path;
  in.with_decryption = true;
  in.next_token = next_token;
  Result<GetParametersByPathOutput> out = client_->GetParametersByPath(in);
  if (!out) return Unexpected(out.error());
  config::ParametersPage page;
  // Without a list the page is simply empty, and its token is still passed on, so an empty page
  // doesn't mean the end.
  if (out->parameters) {
    for (Parameter& p : *out->parameters) {
      page.parameters.push_back(
          config::Parameter{std::move(p.name), std::move(p.value)});
    }
  }
  page.next_token = std::move(out->next_token);
  return std::optional<config::ParametersPage>(std::move(page));
}

Result<std::unique_ptr<config::ParameterStore>> NewParameterStore() {
  auto fail = [](const Error& why) {
    return Unexpected(why.Wrap("failed to create ssm client"));
  };
  // Instance metadata and container credentials answer only on this host
  // or its link: they are never reached through a proxy.
  auto direct = std::make_shared<net::Transport>(net::Transport::Options{});
  // The store is read while the options are, before --proxy-uri is applied:
  // its requests, and STS's, go as a stock HTTP client sends them.
  std::shared_ptr<net::Transport> stock = net::NewStockTransport();
  ChainOptions chain;
  chain.transport = direct;
  chain.sts_transport = stock;
  // Uses the transports set above. The region must be filled in after this and before the chain is
  // moved away.
  Result<std::string> region = ResolveRegion(chain);
  if (!region) return fail(region.error());
  chain.region = *region;
  std::shared_ptr<CredentialsProvider> creds =
      NewCredentialChain(std::move(chain));
  if (Result<Credentials> c = creds->Retrieve(); !c) return fail(c.error());
  SsmClientOptions opts;
  opts.credentials = std::move(creds);
  // A raw pointer: the store takes over `stock` below and so keeps the transport alive as long as
  // the client.
  opts.transport = stock.get();
  Result<std::unique_ptr<SsmClient>> client = NewSsmClient(*region, opts);
  if (!client) return fail(client.error());
  return std::make_unique<SsmParameterStore>(std::move(*client),
                                             std::move(stock));
}

void InstallParameterStore(config::Config& cfg) {
  // Only hands over the function; no region or credentials are looked up until the registry calls
  // it.
  cfg.SetParameterStoreFactory(NewParameterStore);
}

}  // namespace ox::cloud
