// Where a cloud service is reached: the partition of a region (its DNS
// suffix) and the endpoint URL, with the standard overrides the SDKs honour
// (AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL, both off when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true). An override keeps the signing
// name and the region; it is how operators reach a private endpoint and how
// tests reach a loopback fake.
//
//   Result<ServiceEndpoint> e = ResolveEndpoint(kDocdbService, "eu-west-1");
//   // e->url: https://rds.eu-west-1.amazonaws.com, e->signing_region eu-west-1
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "net/url.h"

namespace ox::cloud {

struct Partition {
  std::string name;        // "aws", "aws-cn", "aws-us-gov", "aws-iso", ...
  std::string dns_suffix;  // "amazonaws.com", "amazonaws.com.cn", ...
};

// As the SDKs' partition data places regions: cn-* in aws-cn
// (amazonaws.com.cn), us-gov-* in aws-us-gov (amazonaws.com), us-iso-* in
// aws-iso (c2s.ic.gov), us-isob-* in aws-iso-b (sc2s.sgov.gov), eu-isoe-*
// in aws-iso-e (cloud.adc-e.uk), us-isof-* in aws-iso-f (csp.hci.ic.gov),
// every other region in aws (amazonaws.com).
Partition PartitionOf(std::string_view region);

// A service as the endpoint rules know it.
struct ServiceInfo {
  std::string_view endpoint_prefix;  // host prefix: "rds"
  std::string_view env_name;         // AWS_ENDPOINT_URL_<env_name>: "DOCDB"
  std::string_view signing_name;     // credential scope service: "rds"
};

// DocumentDB is served by the RDS endpoint and signs as "rds".
inline constexpr ServiceInfo kDocdbService{"rds", "DOCDB", "rds"};
inline constexpr ServiceInfo kSsmService{"ssm", "SSM", "ssm"};
inline constexpr ServiceInfo kStsService{"sts", "STS", "sts"};

struct ServiceEndpoint {
  net::Url url;                // where requests are POSTed
  std::string signing_region;  // the credential scope's region
};

// Region names as the SDKs accept them: letters, digits and "-", starting
// and ending with a letter or digit, at most 63 characters. Errors read
// "invalid region name %q" or "missing region".
Error ValidateRegion(std::string_view region);

// The endpoint of `service` in `region`: an override from the environment
// when one is set (a URL with scheme http or https and a host; a bad one is
// an error naming the variable), else https://<prefix>.<region>.<suffix>.
// The region must be valid (ValidateRegion) either way.
Result<ServiceEndpoint> ResolveEndpoint(const ServiceInfo& service,
                                        std::string_view region);

// STS also has a global endpoint, https://sts.amazonaws.com signed for
// us-east-1, used when `region` is empty.
Result<ServiceEndpoint> ResolveStsEndpoint(std::string_view region);

}  // namespace ox::cloud
