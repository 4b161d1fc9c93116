/*
 * Works out the URL a service is called at and the region its requests are signed for. Both
 * resolvers end in Build, which takes an override from the environment first and otherwise forms
 * an https host name from the service's prefix, the region and the DNS suffix that PartitionOf
 * gives. A region is validated before it goes into a host name, except for the empty region that
 * selects the global STS endpoint. Nothing is cached, so a later call sees a changed environment.
 */
#include "cloud/endpoints.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/gotext.h"
#include "core/strings.h"

namespace ox::cloud {
namespace {

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An empty variable counts as unset, so AWS_ENDPOINT_URL_DOCDB="" still lets AWS_ENDPOINT_URL
  // apply.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool IgnoreConfiguredEndpoints() {
  std::optional<std::string> v = Env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (!v) return false;
  // Case does not matter but blanks do: "TRUE" turns the overrides off, while "1" or " true"
  // leaves them on.
  return AsciiStrToLower(*v) == "true";
}

Result<net::Url> ParseOverride(const std::string& var,
                               const std::string& text) {
  Result<net::Url> u = net::ParseUrl(text);
  if (!u) return Unexpected(u.error().Wrap(fmt::format("invalid {}", var)));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Unexpected(Errorf("invalid {} {}: want an http or https URL", var,
                             gotext::Quote(net::RedactUrlText(text))));
  }
  return u;
}

// The first override set for the service, if any.
Result<std::optional<net::Url>> Override(std::string_view env_name) {
  if (IgnoreConfiguredEndpoints()) return std::optional<net::Url>();
  for (std::string var : {fmt::format("AWS_ENDPOINT_URL_{}", env_name),
                          std::string("AWS_ENDPOINT_URL")}) {
    if (std::optional<std::string> v = Env(var)) {
      Result<net::Url> u = ParseOverride(var, *v);
      // A bad value ends the search: a malformed service variable is reported, not passed over for
      // the general one.
      if (!u) return Unexpected(u.error());
      return std::optional<net::Url>(std::move(*u));
    }
  }
  return std::optional<net::Url>();
}

bool RegionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-';
}

Result<ServiceEndpoint> Build(const ServiceInfo& service,
                              std::string_view host_region,
                              std::string_view signing_region) {
  Result<std::optional<net::Url>> over = Override(service.env_name);
  if (!over) return Unexpected(over.error());
  ServiceEndpoint e;
  // Set before the override is considered, so requests to an overridden URL are still signed for
  // this region.
  e.signing_region = std::string(signing_region);
  if (*over) {
    e.url = std::move(**over);
    return e;
  }
  std::string host =
      host_region.empty()
          ? fmt::format("{}.amazonaws.com", service.endpoint_prefix)
          : fmt::format("{}.{}.{}", service.endpoint_prefix, host_region,
                        PartitionOf(host_region).dns_suffix);
  Result<net::Url> u = net::ParseUrl(fmt::format("https://{}/", host));
  if (!u) return Unexpected(u.error());
  e.url = std::move(*u);
  return e;
}

}  // namespace

Partition PartitionOf(std::string_view region) {
  // The SDKs' partition data: each partition's region pattern begins with
  // one of these prefixes ("^us\-isob\-\w+\-\d+$").
  struct Row {
    std::string_view prefix, name, dns_suffix;
  };
  static constexpr Row kPartitions[] = {
      {"cn-", "aws-cn", "amazonaws.com.cn"},
      {"us-gov-", "aws-us-gov", "amazonaws.com"},
      {"us-iso-", "aws-iso", "c2s.ic.gov"},
      {"us-isob-", "aws-iso-b", "sc2s.sgov.gov"},
      {"eu-isoe-", "aws-iso-e", "cloud.adc-e.uk"},
      {"us-isof-", "aws-iso-f", "csp.hci.ic.gov"},
  };
  for (const Row& r : kPartitions) {
    // The "-" that ends each prefix keeps the rows apart: "us-isob-east-1" does not start with
    // "us-iso-", so the order of the rows does not matter.
    if (region.starts_with(r.prefix)) {
      return {std::string(r.name), std::string(r.dns_suffix)};
    }
  }
  return {"aws", "amazonaws.com"};
}

Error ValidateRegion(std::string_view region) {
  if (region.empty()) return Error("missing region");
  // front() and back() need a non-empty region, which the check above ensures.
  bool ok =
      region.size() <= 63 && region.front() != '-' && region.back() != '-';
  for (char c : region) ok = ok && RegionChar(c);
  if (!ok) return Errorf("invalid region name {}", gotext::Quote(region));
  return Error();
}

Result<ServiceEndpoint> ResolveEndpoint(const ServiceInfo& service,
                                        std::string_view region) {
  if (Error err = ValidateRegion(region)) return Unexpected(err);
  return Build(service, region, region);
}

Result<ServiceEndpoint> ResolveStsEndpoint(std::string_view region) {
  // Goes straight to Build because ValidateRegion rejects an empty region; the empty host region
  // yields "sts.amazonaws.com".
  if (region.empty()) return Build(kStsService, "", "us-east-1");
  return ResolveEndpoint(kStsService, region);
}

}  // namespace ox::cloud
