/*
 * Passes the cluster monitor's calls through to the API client's hosts service and to the cloud's
 * DocumentDB client, with arguments, results and errors unchanged. Resolve is where a cloud client
 * is made: each call builds a new one for the region from the stored options and wraps it in an
 * adapter. That adapter shares ownership of its client, while the hosts adapter holds a plain
 * reference. Nothing is cached or retried at this level.
 */
#include "cluster/services.h"

#include <utility>

namespace ox::cluster {

namespace {

// DocdbService over the cloud's DocumentDB client.
class AwsDocdbService final : public DocdbService {
 public:
  explicit AwsDocdbService(std::shared_ptr<cloud::DocdbClient> client)
      : client_(std::move(client)) {}

  Result<cloud::DescribeDBClustersOutput> DescribeDBClusters(
      const cloud::DescribeDBClustersInput& in) override {
    return client_->DescribeDBClusters(in);
  }
  Result<cloud::DescribeDBInstancesOutput> DescribeDBInstances(
      const cloud::DescribeDBInstancesInput& in) override {
    return client_->DescribeDBInstances(in);
  }
  Result<cloud::ListTagsForResourceOutput> ListTagsForResource(
      const cloud::ListTagsForResourceInput& in) override {
    return client_->ListTagsForResource(in);
  }

 private:
  const std::shared_ptr<cloud::DocdbClient> client_;
};

}  // namespace

api::ReplyWith<std::vector<api::Host>> HostsServiceClient::List(
    const std::vector<api::Params>& params) {
  return hosts_.List(params);
}

api::Reply HostsServiceClient::Delete(uint64_t host_id) {
  return hosts_.Delete(host_id);
}

api::ReplyWith<api::HostAgentsResponse> HostsServiceClient::RegisterMultiple(
    const api::HostAgentsRequest& req) {
  return hosts_.RegisterMultiple(req);
}

api::ReplyWith<std::optional<api::StringMap>>
HostsServiceClient::GetCredentials(uint64_t host_id, std::string_view type) {
  return hosts_.GetCredentials(host_id, type);
}

api::Reply HostsServiceClient::SetCredentials(uint64_t host_id,
                                              std::string_view type,
                                              const api::StringMap& creds) {
  return hosts_.SetCredentials(host_id, type, creds);
}

Result<std::shared_ptr<DocdbService>> AwsDocdbResolver::Resolve(
    const std::string& region) {
  Result<std::shared_ptr<cloud::DocdbClient>> client =
      cloud::NewDocdbClient(region, opts_);
  // A client that can't be made, for a malformed region name say, fails here with its own error,
  // so no caller gets a service without a client.
  if (!client) return Unexpected(client.error());
  return std::make_shared<AwsDocdbService>(std::move(*client));
}

}  // namespace ox::cluster
