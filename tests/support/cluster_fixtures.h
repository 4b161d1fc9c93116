// Fakes for the cluster monitor's tests: the monitoring service's hosts
// (with the service's registration behaviour), the cloud's DocumentDB, a
// resolver, a health state, a log capture, and a fixture that wires them
// into a ClusterMonitor.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/monitor.h"
#include "core/ident.h"
#include "core/mutex.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace ox::cluster::testing {

using api::Reply;
using api::ReplyWith;

// A failure scripted for one operation key ("List:cluster", "List:host",
// "GetCredentials:<id>", "SetCredentials:<id>", "Delete:<id>",
// "RegisterMultiple"): the error, the HTTP status of the response that
// comes with it (0: no response), and how many calls it applies to.
struct ScriptedFailure {
  Error err;
  int status = 0;
  int times = -1;
};

class FakeHosts final : public HostsClient {
 public:
  // What the service holds.
  std::map<uint64_t, api::Host> hosts;
  std::map<uint64_t, api::StringMap> creds;  // "docdb" credentials
  // Listed after the cluster's members, as the service may list them.
  std::vector<api::Host> extra_listed;
  // Replaces the service's registration answer when set.
  std::function<api::HostAgentsResponse(const api::HostAgentsRequest&)>
      register_answer;
  uint64_t next_id = 100;
  // Dry-run: writes succeed and change nothing; a registration is answered
  // with an empty response.
  bool muted = false;

  // What the monitor did, in order: "List:host:<id>", "List:cluster",
  // "GetCredentials:<id>", "SetCredentials:<id>", "Delete:<id>",
  // "RegisterMultiple".
  std::vector<std::string> calls;
  std::vector<api::HostAgentsRequest> registrations;
  std::vector<std::pair<uint64_t, api::StringMap>> written;
  std::vector<std::vector<api::Params>> list_params;

  void Fail(const std::string& key, Error err, int status = 0, int times = -1) {
    failures_[key] = {std::move(err), status, times};
  }

  int Count(std::string_view call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  int Containing(std::string_view part) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
          return c.find(part) != std::string::npos;
        }));
  }

  ReplyWith<std::vector<api::Host>> List(
      const std::vector<api::Params>& params) override {
    list_params.push_back(params);
    const nlohmann::json& filter = params.at(0).at("host");
    ReplyWith<std::vector<api::Host>> out;
    if (filter.is_number()) {
      const uint64_t id = filter.get<uint64_t>();
      calls.push_back(fmt::format("List:host:{}", id));
      if (Failed("List:host", out)) return out;
      if (auto it = hosts.find(id); it != hosts.end()) {
        out.value.push_back(it->second);
      }
      return out;
    }
    calls.push_back("List:cluster");
    if (Failed("List:cluster", out)) return out;
    for (const auto& [id, h] : hosts) {
      if (h.cluster != 0 &&
          fmt::format("(^{} and not {})", h.cluster, h.cluster) ==
              filter.get<std::string>()) {
        out.value.push_back(h);
      }
    }
    out.value.insert(out.value.end(), extra_listed.begin(), extra_listed.end());
    return out;
  }

  Reply Delete(uint64_t id) override {
    const std::string key = fmt::format("Delete:{}", id);
    calls.push_back(key);
    Reply out;
    if (Failed(key, out) || muted) return out;
    hosts.erase(id);
    return out;
  }

  ReplyWith<api::HostAgentsResponse> RegisterMultiple(
      const api::HostAgentsRequest& req) override {
    calls.push_back("RegisterMultiple");
    registrations.push_back(req);
    ReplyWith<api::HostAgentsResponse> out;
    if (Failed("RegisterMultiple", out) || muted) return out;
    out.value = register_answer ? register_answer(req) : Register(req);
    return out;
  }

  ReplyWith<std::optional<api::StringMap>> GetCredentials(
      uint64_t id, std::string_view type) override {
    const std::string key = fmt::format("GetCredentials:{}", id);
    calls.push_back(key);
    EXPECT_EQ(type, "docdb");
    ReplyWith<std::optional<api::StringMap>> out;
    if (Failed(key, out)) return out;
    if (auto it = creds.find(id); it != creds.end()) {
      out.value = it->second;
    } else {
      out.value = api::StringMap{};
    }
    return out;
  }

  Reply SetCredentials(uint64_t id, std::string_view type,
                       const api::StringMap& values) override {
    const std::string key = fmt::format("SetCredentials:{}", id);
    calls.push_back(key);
    EXPECT_EQ(type, "docdb");
    written.emplace_back(id, values);
    Reply out;
    if (Failed(key, out) || muted) return out;
    // Merged, as the service does.
    for (const auto& [k, v] : values) creds[id][k] = v;
    return out;
  }

  // The service's registration: an entry with an id updates that host, one
  // without creates a host (or reuses the one with its UUID); its
  // credentials go to the host's credentials. Each entry is answered.
  api::HostAgentsResponse Register(const api::HostAgentsRequest& req) {
    api::HostAgentsResponse resp;
    resp.data.emplace();
    resp.results.emplace();
    for (const api::HostAgents& e :
         req.data.value_or(std::vector<api::HostAgents>{})) {
      api::Host h = e.host;
      if (h.id == 0) {
        for (const auto& [id, known] : hosts) {
          if (known.uuid == h.uuid) h.id = id;
        }
        if (h.id == 0) h.id = next_id++;
      }
      for (const auto& [k, v] : h.credentials) creds[h.id][k] = v;
      h.credentials.clear();
      hosts[h.id] = h;
      resp.data->push_back({.host = h, .agents = e.agents});
      resp.results->push_back({.status_code = 200});
    }
    return resp;
  }

 private:
  template <typename R>
  bool Failed(const std::string& key, R& out) {
    auto it = failures_.find(key);
    if (it == failures_.end() || it->second.times == 0) return false;
    if (it->second.times > 0) --it->second.times;
    out.err = it->second.err;
    if (it->second.status != 0) {
      out.response.emplace();
      out.response->status_code = it->second.status;
    }
    return true;
  }

  std::map<std::string, ScriptedFailure> failures_;
};

class FakeDocdb final : public DocdbService {
 public:
  std::vector<cloud::DBCluster> clusters;
  std::vector<cloud::DBInstance> instances;
  std::vector<cloud::Tag> tags;
  Error clusters_err, instances_err, tags_err;
  // Answers without their list, as a broken service may send them.
  bool no_cluster_list = false, no_instance_list = false;

  std::vector<cloud::DescribeDBClustersInput> cluster_calls;
  std::vector<cloud::DescribeDBInstancesInput> instance_calls;
  std::vector<cloud::ListTagsForResourceInput> tag_calls;

  Result<cloud::DescribeDBClustersOutput> DescribeDBClusters(
      const cloud::DescribeDBClustersInput& in) override {
    cluster_calls.push_back(in);
    if (clusters_err) return Unexpected(clusters_err);
    cloud::DescribeDBClustersOutput out;
    if (!no_cluster_list) out.db_clusters = clusters;
    return out;
  }
  Result<cloud::DescribeDBInstancesOutput> DescribeDBInstances(
      const cloud::DescribeDBInstancesInput& in) override {
    instance_calls.push_back(in);
    if (instances_err) return Unexpected(instances_err);
    cloud::DescribeDBInstancesOutput out;
    if (!no_instance_list) out.db_instances = instances;
    return out;
  }
  Result<cloud::ListTagsForResourceOutput> ListTagsForResource(
      const cloud::ListTagsForResourceInput& in) override {
    tag_calls.push_back(in);
    if (tags_err) return Unexpected(tags_err);
    return cloud::ListTagsForResourceOutput{.tag_list = tags};
  }
};

class FakeResolver final : public DocdbResolver {
 public:
  explicit FakeResolver(std::shared_ptr<FakeDocdb> svc)
      : svc_(std::move(svc)) {}
  std::vector<std::string> regions;  // every Resolve, in order
  Error err;

  Result<std::shared_ptr<DocdbService>> Resolve(
      const std::string& region) override {
    regions.push_back(region);
    if (err) return Unexpected(err);
    return std::shared_ptr<DocdbService>(svc_);
  }

 private:
  std::shared_ptr<FakeDocdb> svc_;
};

// A subscription whose ticks the test sends itself.
class FakeSubscriber final : public Subscriber {
 public:
  std::shared_ptr<Chan<TickTime>> ticks = MakeChan<TickTime>(1);
  std::vector<std::pair<int64_t, int64_t>> periods;  // SetPeriod calls

  std::shared_ptr<Chan<TickTime>> C() override { return ticks; }
  const std::string& Name() const override { return name_; }
  void SetPeriod(int64_t period, int64_t phase) override {
    periods.emplace_back(period, phase);
  }
  void Unsubscribe() override { ticks->Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }

 private:
  const std::string name_ = "MonitorDocumentDBCluster";
};

// Every report, in order: "OK", "Warn", "Error", "Exit".
class FakeState final : public runtime::State {
 public:
  void Ok() override { Add("OK"); }
  void Warn(std::string_view) override { Add("Warn"); }
  void Error(std::string_view) override { Add("Error"); }
  void Exit() override { Add("Exit"); }
  const std::string& Name() const override { return name_; }

  std::vector<std::string> Reports() const {
    MutexLock lock(mu_);
    return reports_;
  }
  void Clear() {
    MutexLock lock(mu_);
    reports_.clear();
  }

 private:
  void Add(std::string s) {
    MutexLock lock(mu_);
    reports_.push_back(std::move(s));
  }
  const std::string name_ = "MonitorDocumentDBCluster";
  mutable Mutex mu_;
  std::vector<std::string> reports_ GUARDED_BY(mu_);
};

using testsupport::LogCapture;

inline constexpr uint64_t kClusterHost = 42;
inline constexpr uint64_t kParentHost = 7;
inline constexpr char kClusterArn[] =
    "arn:aws:rds:eu-west-1:123456789012:cluster:docs";

inline std::string InstanceArn(const std::string& id) {
  return "arn:aws:rds:eu-west-1:123456789012:db:" + id;
}

inline cloud::DBInstance MakeInstance(const std::string& id,
                                      std::string status = "available") {
  cloud::DBInstance i;
  i.db_instance_identifier = id;
  i.db_instance_arn = InstanceArn(id);
  i.db_instance_status = std::move(status);
  i.db_cluster_identifier = "docs";
  i.endpoint.emplace();
  i.endpoint->address = id + ".docdb.example";
  i.endpoint->port = 27017;
  return i;
}

inline cloud::DBCluster MakeCluster(std::string status = "available") {
  cloud::DBCluster c;
  c.db_cluster_identifier = "docs";
  c.db_cluster_arn = kClusterArn;
  c.status = std::move(status);
  return c;
}

// A monitor wired to fakes: cluster host 42 (parent 7) whose credentials
// hold the cluster ARN and user/pass/sslEnabled; a cluster "docs" in
// available status with no instances; every queue large enough never to
// block a test.
class MonitorTest : public ::testing::Test {
 public:
  MonitorTest() {
    hosts.hosts[kParentHost] = {.id = kParentHost,
                                .name = "os-host",
                                .type = "os",
                                .os = "freebsd",
                                .arch = "amd64"};
    hosts.hosts[kClusterHost] = {.id = kClusterHost,
                                 .parent = kParentHost,
                                 .name = "docs",
                                 .type = "docdb",
                                 .credentials = {{"user", "admin"},
                                                 {"pass", "s3cr3t-pw"},
                                                 {"sslEnabled", "true"},
                                                 {"arn", kClusterArn}}};
    hosts.creds[kClusterHost] = {{"arn", kClusterArn},
                                 {"user", "admin"},
                                 {"pass", "s3cr3t-pw"},
                                 {"sslEnabled", "true"}};
    cloud->clusters = {MakeCluster()};
  }

  // The monitor under test, built from deps on first use.
  ClusterMonitor& Monitor() {
    if (!monitor) monitor.emplace(deps);
    return *monitor;
  }

  // Drops the monitor: the next one is built from deps as they are then,
  // sets up again and starts with an empty cycle state and no cloud client.
  void Restart() { monitor.reset(); }

  // `n` cycles (the first one of a monitor sets it up first); stops at a
  // final failure.
  bool Run(int n = 1) {
    for (int i = 0; i < n; ++i) {
      if (!Monitor().RunCycle()) return false;
    }
    return true;
  }

  // A host the service already knows for the instance `id`.
  uint64_t AddKnownHost(const std::string& id, uint64_t host_id) {
    hosts.hosts[host_id] = {.id = host_id,
                            .uuid = InstanceKey(kClusterHost, InstanceArn(id)),
                            .parent = kParentHost,
                            .cluster = kClusterHost,
                            .name = id,
                            .type = "docdb"};
    return host_id;
  }

  template <typename T>
  static std::vector<T> Drain(const std::shared_ptr<Chan<T>>& ch) {
    std::vector<T> out;
    while (auto r = ch->TryRecv()) out.push_back(std::move(*r.value));
    return out;
  }

  LogCapture log{log::kInfo};
  std::shared_ptr<FakeSubscriber> subs = std::make_shared<FakeSubscriber>();
  FakeHosts hosts;
  std::shared_ptr<FakeDocdb> cloud = std::make_shared<FakeDocdb>();
  FakeResolver resolver{cloud};
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<Chan<api::Event>> events = MakeChan<api::Event>(1000);
  std::shared_ptr<Chan<api::StringMap>> vars = MakeChan<api::StringMap>(1000);
  std::shared_ptr<Chan<api::TagsPayload>> tags =
      MakeChan<api::TagsPayload>(1000);
  MonitorDeps deps{.ticks = subs,
                   .poll_interval = std::chrono::seconds(60),
                   .hosts = &hosts,
                   .resolver = &resolver,
                   .events = events,
                   .vars = vars,
                   .tags = tags,
                   .state = state,
                   .cluster_host_id = kClusterHost};
  std::optional<ClusterMonitor> monitor;
};

}  // namespace ox::cluster::testing
