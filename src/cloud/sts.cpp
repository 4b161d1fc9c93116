// STS over the Query protocol. AssumeRole is signed with the caller's
// source credentials; AssumeRoleWithWebIdentity goes unsigned, the token
// itself being the proof. Neither the web identity token nor the returned
// secrets ever reach an error text.
#include "cloud/sts.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/endpoints.h"
#include "cloud/query.h"

namespace ox::cloud {
namespace {

constexpr std::string_view kStsVersion = "2011-06-15";

// Hands out the credentials AssumeRole was given.
class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> Retrieve() override { return creds_; }

 private:
  const Credentials creds_;
};

Result<Credentials> ReadCredentials(const QueryResponse& r,
                                    std::string_view action,
                                    std::string source) {
  pugi::xml_node c = r.result.child("Credentials");
  XmlReader rd;
  Credentials out;
  out.access_key_id = rd.String(c, "AccessKeyId").value_or("");
  out.secret_access_key = rd.String(c, "SecretAccessKey").value_or("");
  out.session_token = rd.String(c, "SessionToken").value_or("");
  out.expiration = rd.Timestamp(c, "Expiration");
  out.source = std::move(source);
  if (rd.err) return Unexpected(rd.err.Wrap(action));
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    return Unexpected(Errorf("{}: the answer holds no credentials", action));
  }
  return out;
}

class StsClientImpl : public StsClient {
 public:
  StsClientImpl(Result<ServiceEndpoint> endpoint,
                std::shared_ptr<net::RoundTripper> transport)
      : endpoint_(std::move(endpoint)), transport_(std::move(transport)) {}

  Result<Credentials> AssumeRole(const AssumeRoleInput& in,
                                 const Credentials& source) override {
    // The order the service's model lists the members in.
    FormParams p{{"RoleArn", in.role_arn},
                 {"RoleSessionName", in.role_session_name}};
    if (in.duration_seconds) {
      p.emplace_back("DurationSeconds", std::to_string(*in.duration_seconds));
    }
    if (in.external_id) p.emplace_back("ExternalId", *in.external_id);
    Result<std::unique_ptr<QueryClient>> c =
        Client(std::make_shared<StaticProvider>(source));
    if (!c) return Unexpected(c.error());
    Result<QueryResponse> r = (*c)->Call("AssumeRole", p);
    if (!r) return Unexpected(r.error());
    return ReadCredentials(*r, "AssumeRole", "assume-role");
  }

  Result<Credentials> AssumeRoleWithWebIdentity(
      const AssumeRoleWithWebIdentityInput& in) override {
    FormParams p{{"RoleArn", in.role_arn},
                 {"RoleSessionName", in.role_session_name},
                 {"WebIdentityToken", in.web_identity_token}};
    if (in.duration_seconds) {
      p.emplace_back("DurationSeconds", std::to_string(*in.duration_seconds));
    }
    Result<std::unique_ptr<QueryClient>> c = Client(nullptr);
    if (!c) return Unexpected(c.error());
    Result<QueryResponse> r = (*c)->Call("AssumeRoleWithWebIdentity", p);
    if (!r) return Unexpected(r.error());
    return ReadCredentials(*r, "AssumeRoleWithWebIdentity",
                           "assume-role-with-web-identity");
  }

 private:
  // A client per call: the credentials differ from call to call, the calls
  // are rare (once per refresh), and nothing is shared between threads.
  Result<std::unique_ptr<QueryClient>> Client(
      std::shared_ptr<CredentialsProvider> creds) const {
    if (!endpoint_) return Unexpected(endpoint_.error());
    ServiceConfig cfg;
    cfg.endpoint = *endpoint_;
    cfg.signing_name = std::string(kStsService.signing_name);
    cfg.credentials = std::move(creds);
    cfg.transport = transport_.get();
    return std::make_unique<QueryClient>(std::move(cfg),
                                         std::string(kStsVersion));
  }

  const Result<ServiceEndpoint> endpoint_;
  // Null: each call's client makes a direct one with stock settings.
  const std::shared_ptr<net::RoundTripper> transport_;
};

}  // namespace

std::shared_ptr<StsClient> NewStsClient(
    const std::string& region, std::shared_ptr<net::RoundTripper> transport) {
  return std::make_shared<StsClientImpl>(ResolveStsEndpoint(region),
                                         std::move(transport));
}

}  // namespace ox::cloud
