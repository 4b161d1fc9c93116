// What the cluster monitor needs from the monitoring service and the cloud,
// as the monitor calls it: `HostsClient` (the hosts resource),
// `DocdbService` (the three DocumentDB operations) and `DocdbResolver` (a
// service for a region). Tests hand in fakes; the agent hands in the thin
// adapters below over the API client's hosts service and the cloud's
// DocumentDB client.
//
//   HostsServiceClient hosts(client->Hosts);
//   AwsDocdbResolver resolver({.transport = network.transport.get()});
//   ClusterMonitor m({.hosts = &hosts, .resolver = &resolver, ...});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "api/response.h"
#include "api/services.h"
#include "cloud/docdb.h"
#include "core/error.h"

namespace ox::cluster {

class HostsClient {
 public:
  virtual ~HostsClient() = default;
  // GET /hosts with the parameters as query; a later map's value replaces an
  // earlier one of the same key. The listed hosts (empty when none).
  virtual api::ReplyWith<std::vector<api::Host>> List(
      const std::vector<api::Params>& params) = 0;
  // DELETE /hosts/<id>.
  virtual api::Reply Delete(uint64_t host_id) = 0;
  // PUT /hosts?multi=true. The value is always a response record, empty
  // when nothing was decoded (dry-run, errors without a JSON body).
  virtual api::ReplyWith<api::HostAgentsResponse> RegisterMultiple(
      const api::HostAgentsRequest& req) = 0;
  // GET /hosts/<id>/credentials?type=<type>. The map is empty when the
  // service sent no body and absent when it sent null or `type` is empty
  // (error "empty host type", nothing sent, no response).
  virtual api::ReplyWith<std::optional<api::StringMap>> GetCredentials(
      uint64_t host_id, std::string_view type) = 0;
  // PUT /hosts/<id>/credentials?type=<type>; "empty host type" as above.
  virtual api::Reply SetCredentials(uint64_t host_id, std::string_view type,
                                    const api::StringMap& creds) = 0;
};

// HostsClient over the API client's hosts service, which must outlive it.
class HostsServiceClient final : public HostsClient {
 public:
  explicit HostsServiceClient(api::HostsService& hosts) : hosts_(hosts) {}

  api::ReplyWith<std::vector<api::Host>> List(
      const std::vector<api::Params>& params) override;
  api::Reply Delete(uint64_t host_id) override;
  api::ReplyWith<api::HostAgentsResponse> RegisterMultiple(
      const api::HostAgentsRequest& req) override;
  api::ReplyWith<std::optional<api::StringMap>> GetCredentials(
      uint64_t host_id, std::string_view type) override;
  api::Reply SetCredentials(uint64_t host_id, std::string_view type,
                            const api::StringMap& creds) override;

 private:
  api::HostsService& hosts_;
};

class DocdbService {
 public:
  virtual ~DocdbService() = default;

  // One page of clusters (the monitor asks for one cluster by ARN).
  virtual Result<cloud::DescribeDBClustersOutput> DescribeDBClusters(
      const cloud::DescribeDBClustersInput& in) = 0;

  // Every instance that matches, over all pages (Marker followed until the
  // service sends none), or an error: never a partial list, which would
  // make the monitor delete the hosts of instances listed on later pages.
  virtual Result<cloud::DescribeDBInstancesOutput> DescribeDBInstances(
      const cloud::DescribeDBInstancesInput& in) = 0;

  virtual Result<cloud::ListTagsForResourceOutput> ListTagsForResource(
      const cloud::ListTagsForResourceInput& in) = 0;
};

class DocdbResolver {
 public:
  virtual ~DocdbResolver() = default;
  // A service for `region`; errors as they come (a bad region, a bad
  // endpoint override).
  virtual Result<std::shared_ptr<DocdbService>> Resolve(
      const std::string& region) = 0;
};

// The agent's resolver: a DocdbService over cloud::NewDocdbClient(region,
// opts); the agent passes its network's transport, which the client's
// default credential chain uses too. Credentials are looked for at the
// first request, not here.
class AwsDocdbResolver : public DocdbResolver {
 public:
  AwsDocdbResolver() = default;
  explicit AwsDocdbResolver(cloud::DocdbClientOptions opts)
      : opts_(std::move(opts)) {}

  Result<std::shared_ptr<DocdbService>> Resolve(
      const std::string& region) override;

 private:
  cloud::DocdbClientOptions opts_;
};

}  // namespace ox::cluster
