// The cloud's store of clusters, instances, parameters and keys, and the
// dispatch of a cloud request to its service (cloud_docdb.cpp,
// cloud_ssm.cpp, cloud_sts.cpp) with the record of every call.
#include "sandbox/cloud.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "sandbox/cloud_wire.h"

namespace ox::sandbox {
namespace {

// Bounds the call record; Serve drops the oldest entry beyond it.
constexpr size_t kMaxCalls = 10000;

// Fixed times rather than the current one, so that answers are the same on every run. The last
// argument is milliseconds.
const TimePoint kClusterCreated = MakeTime(2024, 2, 27, 18, 22, 45, 12);
const TimePoint kLatestRestorable = MakeTime(2024, 3, 4, 9, 41, 7, 611);
const TimePoint kInstanceCreated = MakeTime(2024, 2, 27, 18, 31, 5, 0);
const TimePoint kParameterModified = MakeTime(2024, 3, 4, 9, 6, 50, 123);

// The stored cluster or instance named by its identifier or ARN (any
// case), or end().
template <typename Map>
auto FindByIdOrArn(Map& records, const std::string& id_or_arn) {
  // A linear scan, because the maps are keyed by lower-cased identifier and can't be searched by
  // ARN. The first match in key order wins.
  return std::ranges::find_if(records, [&](const auto& entry) {
    return EqualsIgnoreCase(entry.second.identifier, id_or_arn) ||
           EqualsIgnoreCase(entry.second.arn, id_or_arn);
  });
}

// How a record kind is patched: its JSON forms and its identifier's key.
template <typename T>
struct RecordForm {
  // Used only in the not-found message.
  const char* what;
  const char* id_key;
  Json (*to_json)(const T&);
  Result<T> (*from_json)(const Json&);
};

// The record named by `id_or_arn` with the fields of `patch` (the record's
// JSON form) merged in; its identifier stays. Not stored yet.
template <typename T>
Result<T> Patched(std::map<std::string, T>& records,
                  const std::string& id_or_arn, const Json& patch,
                  const RecordForm<T>& form) {
  auto it = FindByIdOrArn(records, id_or_arn);
  if (it == records.end()) {
    return Unexpected(
        Error(fmt::format("no such {}", form.what), ErrorKind::kNotFound));
  }
  // Checked first because merging a patch that is not an object would replace the whole record.
  if (!patch.is_object()) return Unexpected(Error("body is not a JSON object"));
  Json merged = form.to_json(it->second);
  // Follows JSON merge patch rules: a null removes a field, and an array such as the tags replaces
  // the old one whole. from_json then gives removed fields their defaults.
  merged.merge_patch(patch);
  // Put back after the merge, so a patch that names another identifier can't rename the record or
  // move it to another key.
  merged[form.id_key] = it->second.identifier;
  return form.from_json(merged);
}

}  // namespace

CloudService::CloudService(CloudOptions options)
    : options_(std::move(options)) {
  // No other thread can see the object yet; the lock is taken because SeedLocked requires it.
  MutexLock lock(mu_);
  SeedLocked();
}

// Rebuilds the store from options_, which is const and so can seed any number of times. Keys added
// later and credentials issued by STS are lost. Faults and recorded calls are left alone; Reset
// clears those itself.
void CloudService::SeedLocked() {
  clusters_.clear();
  instances_.clear();
  parameters_.clear();
  keys_.clear();
  issued_.clear();
  for (const auto& c : options_.clusters) {
    // Two seeds whose identifiers differ only in case share a key, and the later one wins.
    clusters_[AsciiStrToLower(c.identifier)] = Complete(c);
  }
  for (const auto& i : options_.instances) {
    instances_[AsciiStrToLower(i.identifier)] = Complete(i);
  }
  for (const auto& p : options_.parameters) {
    // A copy, since the seed itself must stay unchanged for the next Reset.
    SsmParameter stored = p;
    if (Unset(stored.last_modified)) stored.last_modified = kParameterModified;
    parameters_[p.name] = std::move(stored);
  }
  for (const auto& k : options_.credentials) keys_[k.access_key_id] = k;
}

// Seeds and clears under one lock, so no request sees a half-reset store. The fault ids and call
// numbers keep counting up instead of restarting at 1.
void CloudService::Reset() {
  MutexLock lock(mu_);
  SeedLocked();
  faults_.clear();
  calls_.clear();
}

// Fills only what is empty, so values set by the caller survive, and completing a record twice
// changes nothing. It reads just the const options_, which is why it can be called with or without
// mu_. With the default options, "prod" gets the ARN
// arn:aws:rds:us-east-1:123456789012:cluster:prod.
DocdbCluster CloudService::Complete(DocdbCluster c) const {
  const Partition part = PartitionOf(options_.region);
  // Depends only on account and region, so all clusters and instances of one service share the
  // suffix in their derived host names.
  const std::string suffix =
      DerivedChars(options_.account + "/" + options_.region, 12, kLowerAlnum);
  if (c.arn.empty()) {
    c.arn = fmt::format("arn:{}:rds:{}:{}:cluster:{}", part.name,
                        options_.region, options_.account, c.identifier);
  }
  if (c.endpoint.empty()) {
    c.endpoint = fmt::format("{}.cluster-{}.{}.docdb.{}", c.identifier, suffix,
                             options_.region, part.dns_suffix);
  }
  if (c.reader_endpoint.empty()) {
    c.reader_endpoint =
        fmt::format("{}.cluster-ro-{}.{}.docdb.{}", c.identifier, suffix,
                    options_.region, part.dns_suffix);
  }
  // Must come after the ARN is filled in, because the id is derived from it: the same ARN gives
  // the same id.
  if (c.resource_id.empty()) {
    c.resource_id = "cluster-" + DerivedChars(c.arn, 26, kUpperAlnum);
  }
  if (Unset(c.create_time)) c.create_time = kClusterCreated;
  if (Unset(c.latest_restorable_time)) {
    c.latest_restorable_time = kLatestRestorable;
  }
  return c;
}

DocdbInstance CloudService::Complete(DocdbInstance i) const {
  const Partition part = PartitionOf(options_.region);
  const std::string suffix =
      DerivedChars(options_.account + "/" + options_.region, 12, kLowerAlnum);
  if (i.arn.empty()) {
    i.arn = fmt::format("arn:{}:rds:{}:{}:db:{}", part.name, options_.region,
                        options_.account, i.identifier);
  }
  if (i.address.empty()) {
    i.address = fmt::format("{}.{}.{}.docdb.{}", i.identifier, suffix,
                            options_.region, part.dns_suffix);
  }
  // For example "us-east-1a" in the default region.
  if (i.availability_zone.empty()) i.availability_zone = options_.region + "a";
  if (i.resource_id.empty()) {
    i.resource_id = "db-" + DerivedChars(i.arn, 26, kUpperAlnum);
  }
  if (Unset(i.create_time)) i.create_time = kInstanceCreated;
  return i;
}

std::string CloudService::PutCluster(DocdbCluster cluster) {
  DocdbCluster c = Complete(std::move(cluster));
  // Copied before the record is moved into the map, and returned without reading the map again
  // outside the lock.
  std::string arn = c.arn;
  MutexLock lock(mu_);
  // Replaces the whole record, tags and status included; use PatchCluster to keep the other
  // fields.
  clusters_[AsciiStrToLower(c.identifier)] = std::move(c);
  return arn;
}

bool CloudService::RemoveCluster(const std::string& id_or_arn) {
  MutexLock lock(mu_);
  auto it = FindByIdOrArn(clusters_, id_or_arn);
  if (it == clusters_.end()) return false;
  // Instances that name this cluster are not touched.
  clusters_.erase(it);
  return true;
}

Result<DocdbCluster> CloudService::PatchCluster(const std::string& id_or_arn,
                                                const Json& patch) {
  // Held from lookup to store, so no other change can slip in between and be overwritten by the
  // merged copy.
  MutexLock lock(mu_);
  auto patched =
      Patched(clusters_, id_or_arn, patch,
              RecordForm<DocdbCluster>{"cluster", "DBClusterIdentifier",
                                       ClusterToJson, ClusterFromJson});
  if (!patched) return patched;
  // Taken before the record is moved from. Patched restored the identifier, so this is the key the
  // record already had.
  const std::string key = AsciiStrToLower(patched->identifier);
  // Completing again derives anew the fields that the patch emptied or removed, such as the ARN.
  // The caller gets a copy of what was stored.
  return clusters_[key] = Complete(std::move(*patched));
}

std::string CloudService::PutInstance(DocdbInstance instance) {
  DocdbInstance i = Complete(std::move(instance));
  std::string arn = i.arn;
  MutexLock lock(mu_);
  instances_[AsciiStrToLower(i.identifier)] = std::move(i);
  return arn;
}

bool CloudService::RemoveInstance(const std::string& id_or_arn) {
  MutexLock lock(mu_);
  auto it = FindByIdOrArn(instances_, id_or_arn);
  if (it == instances_.end()) return false;
  instances_.erase(it);
  return true;
}

Result<DocdbInstance> CloudService::PatchInstance(const std::string& id_or_arn,
                                                  const Json& patch) {
  // Works as in PatchCluster: merge, complete and store under one lock.
  MutexLock lock(mu_);
  auto patched =
      Patched(instances_, id_or_arn, patch,
              RecordForm<DocdbInstance>{"instance", "DBInstanceIdentifier",
                                        InstanceToJson, InstanceFromJson});
  if (!patched) return patched;
  const std::string key = AsciiStrToLower(patched->identifier);
  return instances_[key] = Complete(std::move(*patched));
}

std::string CloudService::SeedCluster(const std::string& id, int instances,
                                      std::vector<CloudTag> tags) {
  // Copied for the region and account that AddClusterSeed works with. The seed lists are emptied
  // so that they hold only the new records and front() is the new cluster.
  CloudOptions seeds = options_;
  seeds.clusters.clear();
  seeds.instances.clear();
  AddClusterSeed(seeds, id, instances, std::move(tags));
  // Instances go in before their cluster, each under its own lock. A request in between may see
  // instances without a cluster, but never the new cluster without its members.
  for (auto& i : seeds.instances) PutInstance(std::move(i));
  return PutCluster(std::move(seeds.clusters.front()));
}

Error CloudService::SetTags(const std::string& id_or_arn,
                            std::vector<CloudTag> tags) {
  MutexLock lock(mu_);
  // An identifier shared by a cluster and an instance reaches only the cluster; the instance then
  // needs its ARN.
  if (auto c = FindByIdOrArn(clusters_, id_or_arn); c != clusters_.end()) {
    c->second.tags = std::move(tags);
    return Error();
  }
  if (auto i = FindByIdOrArn(instances_, id_or_arn); i != instances_.end()) {
    i->second.tags = std::move(tags);
    return Error();
  }
  return Error(fmt::format("no cluster or instance {}", id_or_arn),
               ErrorKind::kNotFound);
}

void CloudService::PutParameter(SsmParameter parameter) {
  if (Unset(parameter.last_modified)) {
    parameter.last_modified = kParameterModified;
  }
  MutexLock lock(mu_);
  // std::move is only a cast here; the name is read for the key before the assignment moves the
  // parameter. Unlike identifiers, names are matched with their case.
  parameters_[parameter.name] = std::move(parameter);
}

bool CloudService::RemoveParameter(const std::string& name) {
  MutexLock lock(mu_);
  return parameters_.erase(name) > 0;
}

void CloudService::AddCredentials(cloud::Credentials credentials) {
  MutexLock lock(mu_);
  keys_[credentials.access_key_id] = std::move(credentials);
}

// Ids start at 1 and are not reused, even after ClearFaults. Faults are kept in the order added,
// which decides which one TakeFault picks.
uint64_t CloudService::AddFault(CloudFault fault) {
  MutexLock lock(mu_);
  const uint64_t id = next_fault_id_++;
  faults_.emplace_back(id, std::move(fault));
  return id;
}

void CloudService::ClearFaults() {
  MutexLock lock(mu_);
  faults_.clear();
}

// Returns the oldest fault that matches and uses up one of its turns. With times = 2 the first
// call leaves 1, and the second leaves 0 and removes the fault; -1 is never counted down.
std::optional<CloudFault> CloudService::TakeFault(
    const std::string& operation) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    CloudFault& f = it->second;
    if (!f.operation.empty() && f.operation != operation) continue;
    // Copied before the erase, which would leave f dangling.
    CloudFault taken = f;
    if (f.times > 0 && --f.times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<DocdbCluster> CloudService::Cluster(
    const std::string& id_or_arn) const {
  MutexLock lock(mu_);
  auto it = FindByIdOrArn(clusters_, id_or_arn);
  if (it == clusters_.end()) return std::nullopt;
  return it->second;
}

std::vector<DocdbCluster> CloudService::Clusters() const {
  MutexLock lock(mu_);
  std::vector<DocdbCluster> out;
  // Map order, so sorted by lower-cased identifier.
  for (const auto& [key, c] : clusters_) out.push_back(c);
  return out;
}

std::vector<DocdbInstance> CloudService::Instances() const {
  MutexLock lock(mu_);
  std::vector<DocdbInstance> out;
  for (const auto& [key, i] : instances_) out.push_back(i);
  return out;
}

std::vector<SsmParameter> CloudService::Parameters() const {
  MutexLock lock(mu_);
  std::vector<SsmParameter> out;
  for (const auto& [name, p] : parameters_) out.push_back(p);
  return out;
}

std::vector<cloud::Credentials> CloudService::IssuedCredentials() const {
  MutexLock lock(mu_);
  return issued_;
}

std::vector<CloudCall> CloudService::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

void CloudService::ClearCalls() {
  MutexLock lock(mu_);
  calls_.clear();
}

// One lock covers all the lists, so they describe the same moment.
Json CloudService::State() const {
  MutexLock lock(mu_);
  Json clusters = Json::array(), instances = Json::array(),
       parameters = Json::array(), keys = Json::array(), faults = Json::array(),
       calls = Json::array();
  for (const auto& [k, c] : clusters_) clusters.push_back(ClusterToJson(c));
  for (const auto& [k, i] : instances_) instances.push_back(InstanceToJson(i));
  for (const auto& [k, p] : parameters_) {
    parameters.push_back(ParameterToJson(p));
  }
  // Access key ids only: the state is for looking at, secrets stay inside.
  for (const auto& [id, c] : keys_) keys.push_back(id);
  for (const auto& [id, f] : faults_) {
    Json j = CloudFaultToJson(f);
    // Added here because the id belongs to the stored pair, not to the CloudFault itself.
    j["id"] = id;
    faults.push_back(std::move(j));
  }
  for (const auto& c : calls_) calls.push_back(CallToJson(c));
  return Json{{"clusters", std::move(clusters)},
              {"instances", std::move(instances)},
              {"parameters", std::move(parameters)},
              {"accessKeyIds", std::move(keys)},
              {"faults", std::move(faults)},
              {"calls", std::move(calls)}};
}

std::string CloudService::FaultTarget(const Call& call) const {
  // Anything but "POST /" is not a cloud request and gets an empty target.
  if (call.method != "POST" || call.path != "/") return "";
  const CloudRequest req = ClassifyCloudRequest(call);
  return fmt::format("/cloud/{}/{}", req.service, req.operation);
}

// Classifies, authenticates, runs the operation under mu_, replies and then records the call.
// Refused requests skip the operation but are still answered and recorded.
void CloudService::Serve(const Call& call, Reply& reply) {
  CloudRequest req = ClassifyCloudRequest(call);
  CloudAnswer answer;
  // Must run before the lock is taken, since Authenticate excludes mu_. A refused request never
  // reaches TakeFault and so uses up no fault.
  if (Authenticate(call, req, answer)) {
    MutexLock lock(mu_);
    const std::string& op = req.operation;
    const bool query = req.service != "ssm";
    // Taken before the operation is validated, so a fault for every operation also spends a turn
    // on an unknown or missing one.
    const std::optional<CloudFault> fault = TakeFault(op);
    // Quirks other than kError don't fail here; they travel in req to the operation, which runs as
    // usual.
    if (fault) req.quirk = fault->quirk;
    if (fault && fault->quirk == CloudFault::Quirk::kError) {
      answer.Fail(fault->status, fault->code, fault->message);
    } else if (!query) {
      if (!req.json.is_object()) {
        answer.Fail(400, "SerializationException",
                    "The request body is not a JSON object");
      } else if (op == "GetParametersByPath") {
        GetParametersByPath(req, answer);
      } else {
        answer.Fail(400, "UnknownOperationException", "");
      }
    } else if (op.empty()) {
      answer.Fail(400, "MissingAction",
                  "The request must contain the parameter Action");
    } else if (const std::string version = req.Field("Version");
               version !=
               (req.service == "sts" ? kStsVersion : kDocdbVersion)) {
      answer.Fail(
          400, "InvalidAction",
          fmt::format("Could not find operation {} for version {}", op,
                      version.empty() ? "NO_VERSION_SPECIFIED" : version));
    } else if (req.service == "docdb" && op == "DescribeDBClusters") {
      DescribeClusters(req, answer);
    } else if (req.service == "docdb" && op == "DescribeDBInstances") {
      DescribeInstances(req, answer);
    } else if (req.service == "docdb" && op == "ListTagsForResource") {
      ListTags(req, answer);
    } else if (req.service == "sts" &&
               (op == "AssumeRole" || op == "AssumeRoleWithWebIdentity")) {
      AssumeRole(req, answer);
    } else {
      // Also reached when an action is sent to the wrong service, such as AssumeRole classified as
      // docdb.
      answer.Fail(400, "InvalidAction",
                  fmt::format("The action {} is not valid for this web "
                              "service.",
                              op));
    }
  }

  // Runs after mu_ is released, as it needs only this request's own data.
  CloudReply(req, answer, reply);

  CloudCall record;
  record.service = req.service;
  record.operation = req.operation;
  if (req.auth) {
    record.access_key_id = req.auth->access_key;
    record.region = req.auth->region;
  }
  // Records only that a token was sent, not the token.
  record.session_token = !call.Header("X-Amz-Security-Token").empty();
  if (req.service == "ssm") {
    // A body that failed to parse is kept as a JSON string of its raw text, so the record still
    // shows what was sent.
    record.input = req.json.is_discarded() ? Json(call.body) : req.json;
  } else {
    record.input = Json::object();
    for (const auto& [k, v] : req.form) record.input[k] = v;
  }
  record.status = answer.status;
  record.error_code = answer.code;
  record.request_id = answer.request_id;
  MutexLock lock(mu_);
  // Numbered and appended under the same lock, so the list stays in seq order. After old calls are
  // dropped, the first seq left is above 1.
  record.seq = next_seq_++;
  calls_.push_back(std::move(record));
  if (calls_.size() > kMaxCalls) calls_.erase(calls_.begin());
}

}  // namespace ox::sandbox
