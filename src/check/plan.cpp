#include "check/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "cluster/monitor.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "core/ticker.h"
#include "log/logger.h"
#include "runtime/state.h"

namespace ox::check {
namespace {

using namespace std::chrono_literals;

// What a write the service accepted answers; `proto` stays empty, as the
// API client's dry-run answers it.
api::ApiResponse AcceptedAnswer() {
  api::ApiResponse ok;
  ok.status_code = 200;
  ok.status = "200 OK";
  return ok;
}

// The hosts resource as the monitor sees it: reads go to the service,
// writes are kept here and answered as accepted, so that the cycle goes on
// as it would after them. Credential values read stay in memory only, to
// tell which keys a write would change.
class RecordingHosts final : public cluster::HostsClient {
 public:
  explicit RecordingHosts(cluster::HostsClient& real) : real_(real) {}

  api::ReplyWith<std::vector<api::Host>> List(
      const std::vector<api::Params>& params) override {
    // The listing of the cluster's instance hosts is the first step after
    // the status gate; the host lookups by id come before it.
    for (const api::Params& p : params) {
      if (auto it = p.find("host"); it != p.end()) {
        if (it->second.is_string() &&
            it->second.get<std::string>().starts_with("(^")) {
          listed_known = true;
        }
      }
    }
    auto reply = real_.List(params);
    if (!reply.err) {
      for (const api::Host& h : reply.value) hosts[h.id] = h;
    }
    return reply;
  }

  api::Reply Delete(uint64_t host_id) override {
    deleted.push_back(host_id);
    return {AcceptedAnswer(), Error()};
  }

  api::ReplyWith<api::HostAgentsResponse> RegisterMultiple(
      const api::HostAgentsRequest& req) override {
    registration = req;
    // Every entry registered as sent, the way the service confirms it.
    api::HostAgentsResponse answer;
    answer.data.emplace();
    answer.results.emplace();
    for (const api::HostAgents& entry :
         req.data.value_or(std::vector<api::HostAgents>{})) {
      answer.data->push_back({.host = entry.host});
      answer.results->push_back({.status_code = 200});
    }
    return {std::move(answer), AcceptedAnswer(), Error()};
  }

  api::ReplyWith<std::optional<api::StringMap>> GetCredentials(
      uint64_t host_id, std::string_view type) override {
    auto reply = real_.GetCredentials(host_id, type);
    if (!reply.err && reply.value) creds_[host_id] = *reply.value;
    return reply;
  }

  api::Reply SetCredentials(uint64_t host_id, std::string_view,
                            const api::StringMap& creds) override {
    // The names whose values would change: the common ones sent or held,
    // where the host's value is not the one sent.
    const api::StringMap& held = creds_[host_id];
    std::vector<std::string> keys;
    for (std::string_view name : cluster::kCommonCredentialNames) {
      const std::string n(name);
      auto sent = creds.find(n);
      auto had = held.find(n);
      const bool differ = (sent == creds.end()) != (had == held.end()) ||
                          (sent != creds.end() && sent->second != had->second);
      if (differ) keys.push_back(n);
    }
    credential_writes.push_back({host_id, std::move(keys)});
    return {AcceptedAnswer(), Error()};
  }

  bool listed_known = false;
  std::map<uint64_t, api::Host> hosts;
  std::vector<uint64_t> deleted;
  std::optional<api::HostAgentsRequest> registration;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> credential_writes;

 private:
  cluster::HostsClient& real_;
  std::map<uint64_t, api::StringMap> creds_;
};

// The cloud as the monitor sees it, keeping what it answered. Every
// operation of the seam is a read.
struct CloudSeen {
  std::optional<cloud::DBCluster> cluster;
  std::vector<cloud::DBInstance> instances;
  std::vector<cloud::Tag> tags;
};

class RecordingDocdb final : public cluster::DocdbService {
 public:
  RecordingDocdb(std::shared_ptr<cluster::DocdbService> real, CloudSeen& seen)
      : real_(std::move(real)), seen_(seen) {}

  Result<cloud::DescribeDBClustersOutput> DescribeDBClusters(
      const cloud::DescribeDBClustersInput& in) override {
    auto out = real_->DescribeDBClusters(in);
    if (out && out->db_clusters && out->db_clusters->size() == 1) {
      seen_.cluster = out->db_clusters->front();
    }
    return out;
  }
  Result<cloud::DescribeDBInstancesOutput> DescribeDBInstances(
      const cloud::DescribeDBInstancesInput& in) override {
    auto out = real_->DescribeDBInstances(in);
    if (out && out->db_instances) seen_.instances = *out->db_instances;
    return out;
  }
  Result<cloud::ListTagsForResourceOutput> ListTagsForResource(
      const cloud::ListTagsForResourceInput& in) override {
    auto out = real_->ListTagsForResource(in);
    if (out && out->tag_list) seen_.tags = *out->tag_list;
    return out;
  }

 private:
  const std::shared_ptr<cluster::DocdbService> real_;
  CloudSeen& seen_;
};

class RecordingResolver final : public cluster::DocdbResolver {
 public:
  RecordingResolver(cluster::DocdbResolver& real, CloudSeen& seen)
      : real_(real), seen_(seen) {}
  Result<std::shared_ptr<cluster::DocdbService>> Resolve(
      const std::string& region) override {
    auto made = real_.Resolve(region);
    if (!made) return made;
    return std::make_shared<RecordingDocdb>(std::move(*made), seen_);
  }

 private:
  cluster::DocdbResolver& real_;
  CloudSeen& seen_;
};

// The monitor's health reports; the plan needs none of them.
class QuietState final : public runtime::State {
 public:
  void Ok() override {}
  void Warn(std::string_view) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  const std::string& Name() const override { return name_; }

 private:
  const std::string name_ = "MonitorDocumentDBCluster";
};

// The cycle's WARN lines without date, time and level tag.
class WarningCapture {
 public:
  WarningCapture() : level_(log::Level()) {
    log::UseWriter([this](std::string_view line) {
      constexpr std::string_view kTag = "[WARN] ";
      const size_t at = line.find(kTag);
      if (at == std::string_view::npos) return;
      std::string_view text = line.substr(at + kTag.size());
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      lines_.emplace_back(text);
    });
    log::SetLevel(log::kWarn);
  }
  ~WarningCapture() {
    log::UseStderr();
    log::SetLevel(level_);
  }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  const int level_;
  std::vector<std::string> lines_;
};

std::string DeletionReason(const std::string& uuid, const CloudSeen& seen,
                           uint64_t cluster_host_id) {
  for (const cloud::DBInstance& inst : seen.instances) {
    if (cluster::InstanceKey(cluster_host_id, inst.db_instance_arn) == uuid) {
      return fmt::format(
          "its instance {} is not one of this cluster's (another cluster, "
          "account or region)",
          gotext::Quote(inst.db_instance_identifier.value_or("")));
    }
  }
  return "the cloud no longer lists its instance in the cluster";
}

// The tags the cycle queued, and those of the cloud it left out (only a
// cycle past an open gate looks at them).
void PlanTags(Chan<api::TagsPayload>& tags, const CloudSeen& seen, Plan& plan) {
  std::multiset<std::string> kept;
  while (auto t = tags.TryRecv()) {
    for (const api::Tag& tag :
         t.value->additions.value_or(std::vector<api::Tag>{})) {
      plan.tags_kept.push_back(EscapeControls(tag.key + "=" + tag.value));
      kept.insert(plan.tags_kept.back());
    }
  }
  if (plan.gate_open) {
    for (const cloud::Tag& t : seen.tags) {
      std::string text =
          EscapeControls(t.key.value_or("") + "=" + t.value.value_or(""));
      if (auto it = kept.find(text); it != kept.end()) {
        kept.erase(it);
      } else {
        plan.tags_skipped.push_back(std::move(text));
      }
    }
  }
}

// The hosts a registration would add; entries without collectors are
// hosts the service already has.
void PlanRegistrations(const api::HostAgentsRequest& registration, Plan& plan) {
  for (const api::HostAgents& entry :
       registration.data.value_or(std::vector<api::HostAgents>{})) {
    if (!entry.agents) {
      ++plan.unchanged_hosts;
      continue;
    }
    PlannedRegistration r{.instance = EscapeControls(entry.host.name),
                          .uuid = entry.host.uuid};
    for (const api::Agent& a : *entry.agents) {
      r.collectors.push_back(a.agent);
      if (auto b = a.config.find("binding");
          b != a.config.end() && r.endpoint.empty()) {
        r.endpoint = EscapeControls(b->second);
      }
    }
    plan.registrations.push_back(std::move(r));
  }
}

}  // namespace

Plan MakePlan(const PlanDeps& deps) {
  Plan plan;
  plan.tags_on = deps.cloud_tags;
  RecordingHosts recorder(*deps.hosts);
  CloudSeen seen;
  RecordingResolver resolver(*deps.resolver, seen);
  auto vars = MakeChan<api::StringMap>(10);
  auto events = MakeChan<api::Event>(40);
  auto tags = deps.cloud_tags ? MakeChan<api::TagsPayload>(10) : nullptr;

  auto ticker = NewTicker(1s, -1s, Clock::Real());
  auto sub = ticker->DrySubscribe("MonitorDocumentDBCluster");
  bool finished = false;
  {
    WarningCapture capture;
    cluster::ClusterMonitor monitor({
        .ticks = sub,
        .poll_interval = 60s,
        .hosts = &recorder,
        .resolver = &resolver,
        .events = events,
        .vars = vars,
        .tags = tags,
        .state = std::make_shared<QuietState>(),
        .cluster_host_id = deps.cluster_host_id,
    });
    finished = monitor.RunCycle();
    // The skipped tags have a list of their own in the plan.
    for (std::string& w : capture.Take()) {
      if (!(w.starts_with("tag ") && w.ends_with(" skipped"))) {
        plan.warnings.push_back(std::move(w));
      }
    }
  }
  sub->Unsubscribe();
  ticker->Stop();

  if (!finished || !seen.cluster) {
    plan.error = plan.warnings.empty() ? "the cycle stopped before the gate"
                                       : plan.warnings.back();
    return plan;
  }
  plan.ran = true;
  plan.cluster_status = seen.cluster->status.value_or("");
  plan.gate_open = recorder.listed_known;
  const std::string quoted = gotext::Quote(plan.cluster_status);
  if (plan.gate_open) {
    plan.gate_reason = fmt::format("the cluster's status is {}", quoted);
  } else {
    // The gate closes only for the statuses of a cluster that is changing.
    plan.gate_reason = fmt::format(
        "the cluster's status is {}: a changing cluster is left alone until "
        "it settles",
        quoted);
  }

  while (auto v = vars->TryRecv()) plan.variables = std::move(*v.value);
  if (tags) PlanTags(*tags, seen, plan);
  if (recorder.registration) PlanRegistrations(*recorder.registration, plan);
  std::sort(
      plan.registrations.begin(), plan.registrations.end(),
      [](const auto& a, const auto& b) { return a.instance < b.instance; });
  for (uint64_t id : recorder.deleted) {
    const api::Host& h = recorder.hosts[id];
    plan.deletions.push_back(
        {.id = id,
         .name = EscapeControls(h.name),
         .uuid = EscapeControls(h.uuid),
         .why = DeletionReason(h.uuid, seen, deps.cluster_host_id)});
  }
  for (auto& [id, keys] : recorder.credential_writes) {
    plan.credentials.push_back({.id = id,
                                .name = EscapeControls(recorder.hosts[id].name),
                                .keys = std::move(keys)});
  }
  return plan;
}

}  // namespace ox::check
