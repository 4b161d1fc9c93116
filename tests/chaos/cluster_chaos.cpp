/*
 * Plays a random but seeded series of steps against a cluster monitor that talks to a sandbox of
 * its monitoring service and cloud, and looks for broken rules. MakeSchedule draws the steps,
 * RunSchedule builds a World and plays them, and Shrink replays shorter selections of a failing
 * list. For an ordinary step, World changes the scene or arms a fault, takes a snapshot, runs one
 * cycle, checks the recorded requests, calls and log, and then disarms. A settle step runs three
 * cycles without faults and also checks that the monitor has caught up with the cloud. Violations
 * travel as text, and an empty string means none.
 */
#include "chaos/cluster_chaos.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "api/client.h"
#include "cloud/credentials.h"
#include "cloud/random.h"
#include "cluster/monitor.h"
#include "cluster/services.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ident.h"
#include "core/ticker.h"
#include "log/logger.h"
#include "net/dial.h"
#include "net/transport.h"
#include "sandbox/sandbox.h"
#include "support/idle_ticks.h"
#include "support/log_capture.h"

namespace ox::chaos {
namespace {

using namespace std::chrono_literals;
using sandbox::Fault;
using sandbox::Json;
using sandbox::StringMap;

// This id goes into the sandbox options, the monitor and InstanceKeyOf, and the checks compare
// hosts against it, so all of them have to use this one constant.
constexpr uint64_t kClusterHost = 42;
constexpr std::string_view kClusterId = "docs";
constexpr char kToken[] = "chaos-api-token-5b1e90";
constexpr char kCloudKeyId[] = "AKIDCHAOSDRIVER";
constexpr char kCloudSecret[] = "chaos-cloud-secret-77f3c2";
constexpr size_t kMaxInstances = 8;
constexpr size_t kMaxForeignHosts = 3;
// A request that gets no answer fails after this long (CHAOS_TIMEOUT_MS
// replaces it). Short, so that a hung request costs the run little; long
// enough that a busy machine does not make answers late on its own. The
// test suite, which shares the machine with many other tests, waits longer.
std::chrono::milliseconds RequestTimeout() {
  // The variable is read once, on the first call, so changing it later has no effect. Text that is
  // not a number parses as 0, and 0 or a negative number falls back to 1000: "250" gives 250 ms,
  // "abc" gives 1000 ms.
  static const std::chrono::milliseconds kTimeout = [] {
    const char* v = std::getenv("CHAOS_TIMEOUT_MS");
    const long ms = v ? std::strtol(v, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 1000);
  }();
  return kTimeout;
}
// The credentials an instance host has to share with the cluster host. The "arn" value of the
// cluster host is left out on purpose of the comparison, since CommonOf copies just these names.
constexpr std::string_view kCommonNames[] = {"user", "pass", "sslEnabled",
                                             "sslKey"};

constexpr std::string_view kInstanceStatuses[] = {
    "available", "modifying", "backing-up", "deleting", "stopped", "creating"};
// Settle moves a cluster out of these statuses before it demands progress. A status that closes
// the gate but is absent here would leave the cluster as it is and make CheckLiveness fail.
constexpr std::string_view kGateClosing[] = {
    "creating",         "deleting",
    "renaming",         "modifying",
    "migration-failed", "inaccessible-encryption-credentials"};
constexpr std::string_view kGateOpening[] = {"available", "backing-up"};

// Which requests a request fault aims at.
struct Target {
  // The name is used for Describe alone; method and path are copied into the fault.
  const char* name;
  const char* method;
  const char* path;
};
constexpr Target kTargets[] = {
    {"any request", "", "/"},
    {"host listings and credential reads", "GET", "/v2/hosts"},
    {"registrations", "PUT", "/v2/hosts?multi=true"},
    {"deletions", "DELETE", "/v2/hosts/"},
    {"credential writes", "PUT", "/v2/hosts/"},
    {"DescribeDBClusters", "", "/cloud/docdb/DescribeDBClusters"},
    {"DescribeDBInstances", "", "/cloud/docdb/DescribeDBInstances"},
    {"ListTagsForResource", "", "/cloud/docdb/ListTagsForResource"},
};
constexpr const char* kRequestFaults[] = {
    "500", "503", "404", "time-out", "late answer", "connection reset",
    "truncated body"};
constexpr double kChances[] = {0.2, 0.5, 1.0};
constexpr const char* kCloudOperations[] = {
    "DescribeDBClusters", "DescribeDBInstances", "ListTagsForResource"};

// Four of the eight fit TagFits and four do not: a space, an "@", an empty value and a slash each
// rule one out. That way a tag set can mix tags that must be queued with tags that must be
// dropped.
const sandbox::CloudTag kTagPool[] = {
    {"env", "prod"},         {"team", "storage"},   {"Name", "my cluster"},
    {"owner", "a@b.example"}, {"tier", ""},          {"k.v,x:y_#-", "ok"},
    {"path", "/srv/db"},     {"cost-center", "4711"}};

// The remainder makes every 32-bit number a valid choice, so steps can carry raw random numbers.
// For the three kChances, n = 7 gives index 1, which is 0.5. The list must not be empty, which the
// array type ensures.
template <typename T, size_t kN>
const T& Pick(const T (&list)[kN], uint32_t n) {
  return list[n % kN];
}

// Works out the uuid a host should have for an instance, apart from the monitor's own code. The
// checks match hosts to instances by this key, so the format must agree with what the monitor
// registers.
std::string InstanceKeyOf(const std::string& arn) {
  return Md5Hex(fmt::format("docdb/{}/{}", kClusterHost, arn));
}

// Whether key "=" value fits the tag pattern: both non-empty, ASCII
// letters, digits and . , : _ # - only.
bool TagFits(const sandbox::CloudTag& t) {
  // The character is taken as unsigned because std::isalnum is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  auto fits = [](const std::string& s) {
    return !s.empty() && std::ranges::all_of(s, [](unsigned char c) {
      return std::isalnum(c) || std::string_view(".,:_#-").find(c) !=
                                    std::string_view::npos;
    });
  };
  return fits(t.key) && fits(t.value);
}

// A name missing from the input stays missing from the result, so comparing two results also finds
// a credential that one side lacks.
StringMap CommonOf(const StringMap& creds) {
  StringMap out;
  for (std::string_view name : kCommonNames) {
    if (auto it = creds.find(std::string(name)); it != creds.end()) {
      out.insert(*it);
    }
  }
  return out;
}

// Masks a value only when it equals a secret as a whole, so each password or key must be in the
// set before it can be shown in a violation message.
std::string ShowMap(const StringMap& m, const std::set<std::string>& secrets) {
  std::string out;
  for (const auto& [k, v] : m) {
    out += fmt::format("{}={} ", k, secrets.contains(v) ? "<secret>" : v);
  }
  return out.empty() ? "{}" : out;
}

// Cloud keys that never change.
class StaticKeys final : public cloud::CredentialsProvider {
 public:
  Result<cloud::Credentials> Retrieve() override {
    cloud::Credentials c;
    c.access_key_id = kCloudKeyId;
    c.secret_access_key = kCloudSecret;
    c.source = "chaos";
    return c;
  }
};

// The cloud client's clock: real time plus every wait it was asked to
// make, which it skips at once, so that back-off between retries costs the
// run nothing. The sandbox accepts signatures of any time for it.
class SkippingClock final : public Clock {
 public:
  WallTime Now() const override {
    return std::chrono::system_clock::now() +
           std::chrono::nanoseconds(skipped_.load());
  }
  // Both clocks add the same skipped time, so wall time and steady time move forward together
  // after a skipped wait.
  SteadyTime SteadyNow() const override {
    return std::chrono::steady_clock::now() +
           std::chrono::nanoseconds(skipped_.load());
  }

 private:
  int DoSelectUntil(std::span<Selectable* const> items,
                    SteadyTime deadline) override {
    // A deadline of the real present makes this a poll: whatever is ready now wins over skipping
    // ahead.
    const int ready =
        chan_internal::SelectImpl(items, std::chrono::steady_clock::now());
    if (ready >= 0) return ready;
    // With nothing ready, the rest of the wait is added to the clock instead of being slept
    // through. A deadline 30 s ahead adds 30 s, after which SteadyNow() has reached it. A deadline
    // already past adds nothing, so the clock is never set back.
    const auto ahead = deadline - SteadyNow();
    if (ahead.count() > 0) {
      skipped_ += std::chrono::duration_cast<std::chrono::nanoseconds>(ahead)
                      .count();
    }
    return -1;
  }

  std::atomic<int64_t> skipped_{0};
};

// Gives the cloud client's back-off numbers from the run's seed, in the range from 0 up to but not
// including 1. It has its own generator, so the number of retries does not shift the fault seeds
// drawn in Play.
class SeededRandom final : public cloud::Random {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  double Uniform() override {
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  std::mt19937_64 gen_;
};


// Remembers only the latest health report, which CheckLiveness compares with "OK". The text is
// empty until the first report, so a monitor that never reports fails that check too.
class LastState final : public runtime::State {
 public:
  void Ok() override { last = "OK"; }
  void Warn(std::string_view) override { last = "Warn"; }
  void Error(std::string_view) override { last = "Error"; }
  void Exit() override { last = "Exit"; }
  const std::string& Name() const override { return name_; }
  std::string last;

 private:
  const std::string name_ = "MonitorDocumentDBCluster";
};

// What the world looked like when a cycle began.
struct Before {
  // Holds hosts of every type and status, not just live instance hosts, because S1 must recognise
  // the deletion of a foreign host as well.
  std::map<uint64_t, Json> hosts;
  // What the cluster host held before the cycle; S3 measures every credential sent during the
  // cycle against it.
  StringMap cluster_common;
  std::set<std::string> listed_keys;  // every instance the cloud lists
};

// One run's scene: the sandbox, the clients, the monitor under test and the bookkeeping the checks
// need. Start must succeed before Play is called, since it creates the clients that Play uses.
// Changes made by one step stay for the following ones, while faults are lifted at the end of the
// step.
class World {
 public:
  // The back-off generator gets an altered seed so that it does not repeat the sequence of rng_.
  World(uint64_t seed, bool trace)
      : trace_(trace), rng_(seed), backoff_random_(seed ^ 0x9e3779b97f4a7c15) {
    sandbox::Options opts;
    opts.monitoring.token = kToken;
    opts.monitoring.cluster_host = kClusterHost;
    cloud::Credentials keys;
    keys.access_key_id = kCloudKeyId;
    keys.secret_access_key = kCloudSecret;
    opts.cloud.credentials = {keys};
    opts.cloud.max_clock_skew = std::chrono::seconds(0);
    // With pages of two, the three seeded instances already need a second page, so a fault can
    // strike between the pages of one listing.
    opts.cloud.docdb_page_size = 2;
    arn_ = sandbox::AddClusterSeed(opts.cloud, std::string(kClusterId), 3,
                                   {{"env", "prod"}, {"Name", "my cluster"}});
    // A neighbour in the same account and region, whose instances the
    // cloud lists only when it ignores the listing's filter.
    sandbox::AddClusterSeed(opts.cloud, "neighbour", 2);
    opts.monitoring.cluster_credentials = {{"arn", arn_},
                                           {"user", "admin"},
                                           {"pass", "pw-initial-3f9a"},
                                           {"sslEnabled", "true"},
                                           {"sslKey", "tls-key-initial-81c0"}};
    // Values are only ever added here, never removed, so a password that has since been replaced
    // still counts as a secret in the log.
    secrets_ = {"pw-initial-3f9a", "tls-key-initial-81c0", kCloudSecret,
                kToken};
    sb_ = std::make_unique<sandbox::Sandbox>(opts);
  }

  // The sandbox has to be running first, because its URLs are needed for the clients. The
  // transport comes before both clients, which share it.
  Error Start() {
    auto port = sb_->Start();
    if (!port) return port.error();
    // One transport for the service and the cloud, as the agent's network;
    // a stalled answer ends after RequestTimeout().
    net::Transport::Options topts;
    topts.rw_timeout = RequestTimeout();
    transport_ = std::make_shared<net::Transport>(std::move(topts));
    // The environment belongs to the whole process, so the value left by an earlier World is
    // overwritten with this sandbox's address. It is set before the resolver is built.
    setenv("AWS_ENDPOINT_URL_DOCDB", sb_->CloudUrl().c_str(), 1);
    client_ = api::NewClient(kToken, sb_->BaseUrl(), transport_);
    client_->SetRequestTimeout(RequestTimeout());
    hosts_ = std::make_unique<cluster::HostsServiceClient>(client_->hosts);
    cloud::DocdbClientOptions copts;
    copts.credentials = std::make_shared<StaticKeys>();
    copts.clock = &clock_;
    copts.random = &backoff_random_;
    copts.transport = transport_.get();
    resolver_ = std::make_unique<cluster::AwsDocdbResolver>(copts);
    // Foreign hosts are added under this "os" host. The id stays 0 if the sandbox has none.
    for (const Json& h : sb_->Monitoring().Hosts()) {
      if (h.value("type", "") == "os") parent_ = h.value("id", uint64_t{0});
    }
    return Error();
  }

  // Applies the step and runs its cycle(s); the first violation seen.
  std::string Play(const Step& step, size_t index) {
    // The only draw from rng_, one per played step, settle included. The n-th step played gets the
    // n-th number, so a step that moves forward in a shortened schedule runs with another fault
    // seed.
    sb_->SeedFaults(rng_());
    if (step.kind == StepKind::kSettle) return Settle(step);
    std::string note = Apply(step);
    if (trace_) std::printf("%4zu %s%s\n", index, Describe(step).c_str(),
                            note.c_str());
    // The counter runs over the whole run; the difference taken below is this step's share.
    const uint64_t faults = counts_.faults;
    std::string v = CycleChecked(step);
    if (trace_) {
      std::printf("       -> %s, %llu faults taken, health %s, %zu hosts\n",
                  last_cycle_ok_ ? "cycle done" : "monitor ended",
                  static_cast<unsigned long long>(counts_.faults - faults),
                  state_->last.c_str(), InstanceHosts().size());
    }
    // Has to follow the check, because CheckSafety reads the quirk flags and refused_ to count
    // faults. It runs after a violation as well.
    Disarm();
    return v;
  }

  const chaos::Counts& Counts() const { return counts_; }

 private:
  // ---- the scene -----------------------------------------------------

  std::vector<sandbox::DocdbInstance> Instances() const {
    // Leaves out the neighbour's instances, so they never count as listed or wanted. The cloud's
    // order is kept, and CheckLiveness relies on it for the member list.
    std::vector<sandbox::DocdbInstance> out;
    for (auto& i : sb_->Cloud().Instances()) {
      if (i.cluster == kClusterId) out.push_back(std::move(i));
    }
    return out;
  }

  // Live docdb hosts of the cluster, by id.
  std::vector<Json> InstanceHosts() const {
    // A disabled host, with status 1, is not live and drops out here. After kDisableHost,
    // CheckLiveness therefore asks for a live host for that instance again.
    std::vector<Json> out;
    for (Json& h : sb_->Monitoring().Hosts()) {
      if (h.value("type", "") == "docdb" &&
          h.value("cluster", uint64_t{0}) == kClusterHost &&
          h.value("status", 0) == 0 && h.value("deleted", 0) == 0) {
        out.push_back(std::move(h));
      }
    }
    return out;
  }

  StringMap ClusterCommon() const {
    return CommonOf(sb_->Monitoring().Credentials(kClusterHost, "docdb"));
  }

  // Returns a note for the trace.
  std::string Apply(const Step& s) {
    // These are copies: a change to one takes effect only when it is sent back with PutInstance or
    // PatchInstance. The pointer from pick points into this vector and is null when the cluster
    // has no instances.
    auto instances = Instances();
    auto pick = [&](uint32_t n) -> sandbox::DocdbInstance* {
      return instances.empty() ? nullptr : &instances[n % instances.size()];
    };
    switch (s.kind) {
      case StepKind::kAddInstance: {
        if (instances.size() >= kMaxInstances) return " (full)";
        sandbox::DocdbInstance i;
        // The number starts after the three seeded instances and only grows, so an instance added
        // after a removal never takes over an old identifier.
        i.identifier = fmt::format("{}-{}", kClusterId, next_instance_++);
        i.cluster = std::string(kClusterId);
        // A remainder of 1 or 2 makes an instance that CheckLiveness does not yet expect a host
        // for; 0 leaves an ordinary one. Describe uses the same remainders for its text.
        if (s.a % 3 == 1) i.status = "creating";
        if (s.a % 3 == 2) i.omit = {"Endpoint"};
        sb_->Cloud().PutInstance(i);
        return " " + i.identifier;
      }
      case StepKind::kRemoveInstance:
        if (auto* i = pick(s.a)) {
          sb_->Cloud().RemoveInstance(i->identifier);
          return " " + i->identifier;
        }
        return " (none)";
      case StepKind::kInstanceStatus:
        if (auto* i = pick(s.a)) {
          const std::string status(Pick(kInstanceStatuses, s.b));
          (void)sb_->Cloud().PatchInstance(i->identifier,
                                           {{"DBInstanceStatus", status}});
          return " " + i->identifier;
        }
        return " (none)";
      case StepKind::kToggleEndpoint:
        if (auto* i = pick(s.a)) {
          if (i->omit.contains("Endpoint")) {
            i->omit.erase("Endpoint");
          } else {
            i->omit.insert("Endpoint");
          }
          sb_->Cloud().PutInstance(*i);
          return fmt::format(" {} {}", i->identifier,
                             i->omit.contains("Endpoint") ? "loses it"
                                                          : "gets it");
        }
        return " (none)";
      case StepKind::kMoveWriter:
        if (auto* w = pick(s.a)) {
          // Every instance is patched, the old writer included, so that exactly one ends up as
          // writer. The loop must go by reference: w points into the same vector and is recognised
          // by its address.
          for (auto& i : instances) {
            (void)sb_->Cloud().PatchInstance(
                i.identifier, {{"IsClusterWriter", &i == w}});
          }
          return " to " + w->identifier;
        }
        return " (none)";
      // The remainder of c by 5 is 0, 1 or 2 in three cases of five, and these pick an opening
      // status.
      case StepKind::kClusterStatus: {
        // Mostly statuses that open the gate, so that most cycles run in
        // full.
        const std::string status(s.c % 5 < 3 ? Pick(kGateOpening, s.b)
                                             : Pick(kGateClosing, s.b));
        (void)sb_->Cloud().PatchCluster(arn_, {{"Status", status}});
        return " " + status;
      }
      case StepKind::kTags: {
        std::vector<sandbox::CloudTag> tags;
        // Bit i of a selects entry i of the pool: a = 5 sets bits 0 and 2 and so chooses "env" and
        // "Name". Bits above the pool's size are ignored, and a = 0 in the low bits clears all
        // tags.
        for (size_t i = 0; i < std::size(kTagPool); ++i) {
          if (s.a & (1u << i)) tags.push_back(kTagPool[i]);
        }
        (void)sb_->Cloud().SetTags(arn_, tags);
        return fmt::format(" {} tags", tags.size());
      }
      case StepKind::kClusterCredentials: {
        StringMap change;
        // The running number makes each new value differ from all earlier ones, so a stale
        // credential can be told from the current one.
        const uint64_t n = ++credentials_changes_;
        if (s.a & 1) change["user"] = fmt::format("user{}", n);
        // At this point the map is empty unless "user" was chosen, so the password changes
        // whenever the user does not, and a step always changes something. For example, a = 4
        // changes the password and sslEnabled, while a = 1 changes only the user.
        if (s.a & 2 || change.empty()) {
          change["pass"] = fmt::format("pw-{}-{:08x}", n, s.b);
        }
        if (s.a & 4) change["sslEnabled"] = s.b & 1 ? "true" : "false";
        if (s.a & 8) change["sslKey"] = fmt::format("tls-key-{}-{:08x}", n, s.c);
        // The new values must be known as secrets before the cycle runs, or a log line that shows
        // them would pass S5 unnoticed.
        for (const char* secret : {"pass", "sslKey"}) {
          if (auto it = change.find(secret); it != change.end()) {
            secrets_.insert(it->second);
          }
        }
        sb_->Monitoring().MergeCredentials(kClusterHost, "docdb", change);
        return fmt::format(" ({} values)", change.size());
      }
      case StepKind::kDisableHost: {
        auto hosts = InstanceHosts();
        if (hosts.empty()) return " (none)";
        Json h = hosts[s.a % hosts.size()];
        // The host keeps its id and other values and is handed back with only the status changed.
        h["status"] = 1;
        sb_->Monitoring().AddHost(h);
        return fmt::format(" host {}", h.value("id", uint64_t{0}));
      }
      case StepKind::kDeleteHost: {
        auto hosts = InstanceHosts();
        if (hosts.empty()) return " (none)";
        const uint64_t id = hosts[s.a % hosts.size()].value("id", uint64_t{0});
        // Goes through the service's interface, but before CycleChecked clears the recorded
        // requests, so S1 does not take this deletion for one of the monitor's. A failure is only
        // noted in the trace.
        if (auto r = client_->hosts.Delete(id); r.err) {
          return fmt::format(" host {} failed: {}", id, r.err);
        }
        return fmt::format(" host {}", id);
      }
      case StepKind::kForeignHost: {
        // The count is never reduced, so a run adds at most three foreign hosts.
        if (foreign_hosts_ >= kMaxForeignHosts) return " (enough)";
        ++foreign_hosts_;
        sb_->Monitoring().AddHost({{"uuid", fmt::format("foreign-{}", s.a)},
                                   {"name", fmt::format("foreign-{}", s.a)},
                                   {"type", "mongodb"},
                                   {"cluster", kClusterHost},
                                   {"parent", parent_},
                                   {"status", 0}});
        return "";
      }
      default:
        return Arm(s, instances);
    }
  }

  std::string Arm(const Step& s,
                  const std::vector<sandbox::DocdbInstance>& instances) {
    // Without instances it returns a fixed key of the same 32-digit form, so the step can still be
    // armed.
    auto key_of = [&](uint32_t n) {
      return instances.empty()
                 ? std::string("0123456789abcdef0123456789abcdef")
                 : InstanceKeyOf(instances[n % instances.size()].arn);
    };
    const double chance = Pick(kChances, s.c);
    switch (s.kind) {
      case StepKind::kRequestFault: {
        const Target& t = Pick(kTargets, s.b);
        Fault f = RequestFault(s.a);
        f.method = t.method;
        f.path = t.path;
        f.chance = chance;
        (void)sb_->AddFault(f);
        return "";
      }
      case StepKind::kFewerResults:
        // Takes away one result when a is even and two when it is odd.
        sb_->Monitoring().SetRegistrationQuirks(
            {.drop_results = 1 + s.a % 2, .answer_uuids = {}});
        registration_quirk_ = true;
        return "";
      case StepKind::kRefusedEntry:
        // The key is remembered because Disarm needs it to lift the refusal. The remainders of b
        // cover all pairs: b = 0 gives 500 without a message, 1 gives 409 without, 2 gives 500
        // with "refused" and 3 gives 409 with it.
        refused_ = key_of(s.a);
        sb_->Monitoring().RejectRegistration(*refused_, s.b % 2 ? 409 : 500,
                                             s.b % 4 < 2 ? "" : "refused");
        registration_quirk_ = true;
        return "";
      case StepKind::kOtherUuid:
        // Both keys are the same when a and b leave the same remainder: with three instances, 4
        // and 7 both pick index 1.
        sb_->Monitoring().SetRegistrationQuirks(
            {.answer_uuids = {{key_of(s.a), key_of(s.b)}}});
        registration_quirk_ = true;
        return "";
      case StepKind::kInstancePageFault: {
        // An odd a answers with status 500, an even one closes the connection. The fixed chance of
        // one half lets some pages through, so a listing can also break off in the middle.
        Fault f = RequestFault(s.a % 2 ? 0 : 5);
        f.path = "/cloud/docdb/DescribeDBInstances";
        f.chance = 0.5;
        (void)sb_->AddFault(f);
        return "";
      }
      case StepKind::kCredentialsReadFault:
      case StepKind::kCredentialsWriteFault: {
        // One host in four is the cluster host.
        uint64_t id = kClusterHost;
        auto hosts = InstanceHosts();
        // A remainder of 0 keeps the cluster host, as does a cluster without live instance hosts.
        if (s.a % 4 != 0 && !hosts.empty()) {
          id = hosts[s.a % hosts.size()].value("id", uint64_t{0});
        }
        // The remainders 0, 1 and 2 of b give a 500, a closed connection and a hang.
        Fault f = RequestFault(s.b % 3 == 0 ? 0 : s.b % 3 == 1 ? 5 : 3);
        f.method = s.kind == StepKind::kCredentialsReadFault ? "GET" : "PUT";
        f.path = fmt::format("/v2/hosts/{}/credentials", id);
        f.chance = chance;
        (void)sb_->AddFault(f);
        return fmt::format(" host {}", id);
      }
      case StepKind::kThrottling:
        sb_->Cloud().AddFault({.operation = Pick(kCloudOperations, s.a),
                               .status = 400,
                               .code = "Throttling",
                               .message = "Rate exceeded",
                               .times = static_cast<int>(1 + s.b % 3)});
        return "";
      case StepKind::kForeignInstances:
        sb_->Cloud().AddFault(
            {.operation = s.a % 3 == 0 ? "" : "DescribeDBInstances",
             .quirk = sandbox::CloudFault::Quirk::kIgnoreFilters});
        cloud_quirk_ = true;
        return "";
      case StepKind::kEndlessPages:
        sb_->Cloud().AddFault(
            {.operation = "DescribeDBInstances",
             .quirk = sandbox::CloudFault::Quirk::kEndlessPages});
        cloud_quirk_ = true;
        return "";
      default:
        return "";
    }
  }

  // The cases must keep the order of kRequestFaults, because Describe names the fault from that
  // list with the same number. Arm also asks for cases 0, 3 and 5 directly.
  static Fault RequestFault(uint32_t n) {
    Fault f;
    switch (n % std::size(kRequestFaults)) {
      case 0:
        f.status = 500;
        f.body = R"({"error":"internal error"})";
        break;
      case 1:
        f.status = 503;
        f.body = "<html>unavailable</html>";
        f.content_type = "text/html";
        break;
      case 2:
        f.status = 404;
        f.body = R"({"error":"not found"})";
        break;
      case 3:
        f.action = Fault::Action::kHang;
        break;
      case 4:
        f.action = Fault::Action::kPass;
        // The request is passed on, but its answer comes 200 ms after the client has given up:
        // with the default timeout, after 1200 ms. The caller sees a failure although the work may
        // have been done.
        f.delay = RequestTimeout() + 200ms;
        break;
      case 5:
        f.action = Fault::Action::kClose;
        break;
      default:
        f.action = Fault::Action::kRaw;
        // The header announces 400 bytes, but only 18 follow and they stop inside the JSON, so the
        // client sees a success status with an incomplete body.
        f.body =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: 400\r\n\r\n{\"data\": [{\"id\": 1";
        break;
    }
    return f;
  }

  // Registration quirks and the refused key are lifted by calls of their own besides the two
  // ClearFaults. The flags are reset with them, so the next step does not count faults that are no
  // longer armed.
  void Disarm() {
    sb_->ClearFaults();
    sb_->Cloud().ClearFaults();
    cloud_quirk_ = false;
    if (registration_quirk_) {
      sb_->Monitoring().SetRegistrationQuirks({});
      registration_quirk_ = false;
    }
    if (refused_) {
      // Status 0 is how a refusal of this key is taken back.
      sb_->Monitoring().RejectRegistration(*refused_, 0, "");
      refused_.reset();
    }
  }

  // ---- cycles ---------------------------------------------------------

  // One poll cycle; a monitor that ended is rebuilt first, as the
  // supervisor restarts the agent. False after a final failure.
  bool Cycle() {
    if (!monitor_) {
      // The first build is no restart; built_ keeps it out of the count.
      if (built_) ++counts_.restarts;
      built_ = true;
      // Only the monitor is new. The clients, channels and state outlive it, so a restarted
      // monitor has to find its way from what the service and the cloud hold.
      monitor_.emplace(cluster::MonitorDeps{
          .ticks = std::make_shared<testsupport::IdleTicks>(),
          .poll_interval = 60s,
          .hosts = hosts_.get(),
          .resolver = resolver_.get(),
          .events = events_,
          .vars = vars_,
          .tags = tags_,
          .state = state_,
          .cluster_host_id = kClusterHost});
    }
    ++counts_.cycles;
    const bool ok = monitor_->RunCycle();
    last_cycle_ok_ = ok;
    // A monitor that reported its end must not run again; the empty optional makes the next Cycle
    // build another.
    if (!ok) monitor_.reset();
    // The channels are emptied after each cycle, because they hold at most 1000 entries and
    // nothing else reads them. Events are discarded, while the newest variables and tags are kept
    // for CheckLiveness; a cycle that sends none leaves the earlier ones in place.
    while (events_->TryRecv()) {
    }
    while (auto v = vars_->TryRecv()) last_vars_ = std::move(*v.value);
    while (auto t = tags_->TryRecv()) last_tags_ = std::move(*t.value);
    return ok;
  }

  Before Snapshot() const {
    Before b;
    for (Json& h : sb_->Monitoring().Hosts()) {
      // The id is read before the host is moved into the map, since the order of evaluating the
      // two arguments is not fixed.
      const uint64_t id = h.value("id", uint64_t{0});
      b.hosts.emplace(id, std::move(h));
    }
    b.cluster_common = ClusterCommon();
    for (const auto& i : Instances()) b.listed_keys.insert(InstanceKeyOf(i.arn));
    return b;
  }

  // Waits until every request of the cycle has been answered or dropped:
  // a late answer's work must be done before the world is checked.
  void AwaitQuiet() {
    // Hanging requests are let go first, or they would stay unanswered until the limit.
    sb_->ReleaseHangs();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto reqs = sb_->Requests();
      // Status 0 marks a request that has no answer yet. If some still have none after ten
      // seconds, the wait ends and the checks run anyway.
      if (std::ranges::none_of(reqs, [](const sandbox::RecordedRequest& r) {
            return r.status == 0;
          })) {
        return;
      }
      // Repeated on each round, because a request can start to hang after the previous release.
      sb_->ReleaseHangs();
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string CycleChecked(const Step& step) {
    // Taken after the step was applied, so the step's own change belongs to the state the monitor
    // is measured against. The records are cleared next, which leaves only this cycle's traffic
    // and log for the checks.
    const Before before = Snapshot();
    sb_->ClearRequests();
    sb_->Cloud().ClearCalls();
    log_.Clear();
    // The result is ignored here, as a fault may end the monitor. Only Settle treats that as a
    // violation.
    Cycle();
    AwaitQuiet();
    ++counts_.steps;
    return CheckSafety(before, IsFault(step));
  }

  // Counts the faults that took effect and returns the first broken rule. Requests are judged
  // against the snapshot from before the cycle, since the cycle itself changes hosts; S2 looks at
  // the hosts as they are now.
  std::string CheckSafety(const Before& before, bool fault_step) {
    const auto reqs = sb_->Requests();
    const auto calls = sb_->Cloud().Calls();
    // Faults that changed what the agent got.
    for (const auto& r : reqs) {
      if (r.fault != 0) ++counts_.faults;
    }
    for (const auto& c : calls) {
      if (c.error_code == "Throttling") ++counts_.faults;
    }
    // A cloud quirk counts once per step, however many calls it touched.
    if (fault_step && cloud_quirk_) ++counts_.faults;
    // Registration quirks do not show in a request's fault field, so each registration that no
    // request fault hit is counted instead.
    if (fault_step && (registration_quirk_ || refused_)) {
      for (const auto& r : reqs) {
        if (r.method == "PUT" && r.target == "/v2/hosts?multi=true" &&
            r.fault == 0) {
          ++counts_.faults;
        }
      }
    }

    for (const auto& r : reqs) {
      // S1: deletions.
      uint64_t id = 0;
      // Only a deletion that was answered with 200 and hit by no request fault is judged.
      if (r.method == "DELETE" && r.fault == 0 && r.status == 200 &&
          std::sscanf(r.path.c_str(), "/v2/hosts/%" SCNu64, &id) == 1) {
        auto it = before.hosts.find(id);
        if (it == before.hosts.end()) {
          return fmt::format("S1: host {} deleted, which did not exist", id);
        }
        const Json& h = it->second;
        const std::string uuid = h.value("uuid", "");
        if (h.value("type", "") != "docdb" ||
            h.value("cluster", uint64_t{0}) != kClusterHost) {
          return fmt::format("S1: host {} ({}, type {}) deleted, not an "
                             "instance host of the cluster",
                             id, h.value("name", ""), h.value("type", ""));
        }
        // Every instance the cloud lists protects its host, even one that is being created or has
        // no endpoint. CheckLiveness demands a host for fewer of them.
        if (before.listed_keys.contains(uuid)) {
          return fmt::format(
              "S1: host {} ({}) deleted while its instance is listed", id,
              h.value("name", ""));
        }
      }
      // S3: credentials written.
      if (r.method == "PUT" && r.path.ends_with("/credentials")) {
        // The number ends at the next slash, so "/v2/hosts/57/credentials" gives 57. The request's
        // fault and status are not looked at: sending wrong credentials is a violation even if the
        // write failed.
        if (std::sscanf(r.path.c_str(), "/v2/hosts/%" SCNu64, &id) != 1) continue;
        if (id == kClusterHost) {
          return "S3: the cluster host's own credentials were written";
        }
        StringMap sent;
        const Json body = r.BodyJson();
        if (body.is_object()) {
          for (const auto& [k, v] : body.items()) {
            // Values that are not strings are left out and so count as missing in the comparison.
            if (v.is_string()) sent[k] = v.get<std::string>();
          }
        }
        // The sets must be equal, so leaving out a common credential the cluster host has is a
        // violation, just like sending an old value.
        if (CommonOf(sent) != before.cluster_common) {
          return fmt::format(
              "S3: host {} was written common credentials {} while the "
              "cluster host's were {}",
              id, ShowMap(CommonOf(sent), secrets_),
              ShowMap(before.cluster_common, secrets_));
        }
      }
      if (r.method == "PUT" && r.target == "/v2/hosts?multi=true") {
        const Json body = r.BodyJson();
        const Json data = body.is_object() ? body.value("data", Json())
                                           : Json();
        // A body that is not in the expected form gives an empty list here, so it passes without a
        // finding.
        for (const Json& e : data.is_array() ? data : Json::array()) {
          const Json host = e.is_object() ? e.value("host", Json()) : Json();
          const Json creds =
              host.is_object() ? host.value("credentials", Json()) : Json();
          if (!creds.is_object()) continue;
          for (const auto& [k, v] : creds.items()) {
            const auto it = before.cluster_common.find(k);
            const bool common =
                std::ranges::find(kCommonNames, k) != std::end(kCommonNames);
            // Unlike the write above, a registration may leave common names out; only those it
            // carries must match the snapshot.
            if (common && (!v.is_string() ||
                           it == before.cluster_common.end() ||
                           it->second != v.get<std::string>())) {
              return fmt::format(
                  "S3: registration of {} carried a stale or foreign {:?}",
                  host.value("uuid", ""), k);
            }
          }
        }
      }
      // S4: the token.
      if (r.fault == 0 && r.status == 401) {
        // The client was built with the same token the sandbox expects, so a 401 that no fault
        // produced means the request did not carry it properly.
        return fmt::format("S4: {} {} refused for its token", r.method,
                           r.path);
      }
    }
    // S4: signatures.
    for (const auto& c : calls) {
      for (const char* refusal :
           {"SignatureDoesNotMatch", "IncompleteSignature",
            "InvalidClientTokenId", "MissingAuthenticationToken",
            "ExpiredToken", "InvalidSignatureException",
            "IncompleteSignatureException",
            "MissingAuthenticationTokenException"}) {
        if (c.error_code == refusal) {
          return fmt::format("S4: {} refused: {}", c.operation, c.error_code);
        }
      }
    }
    // S2: one live host per key.
    std::map<std::string, int> per_key;
    // Disabled and deleted hosts may share a key with a live one, as InstanceHosts leaves them
    // out.
    for (const Json& h : InstanceHosts()) ++per_key[h.value("uuid", "")];
    for (const auto& [key, n] : per_key) {
      if (n > 1) return fmt::format("S2: {} live hosts for key {}", n, key);
    }
    // S5: secrets in the log.
    for (const std::string& line : log_.Raw()) {
      for (const std::string& secret : secrets_) {
        if (line.find(secret) != std::string::npos) {
          std::string shown = line;
          // All secrets are masked, not only the one found, because the line goes into the
          // violation text.
          for (const std::string& s : secrets_) {
            // Searches from the start after each replacement until no match is left. This ends
            // only if no secret is empty or part of "<secret>", so such values must never enter
            // secrets_.
            for (size_t at; (at = shown.find(s)) != std::string::npos;) {
              shown.replace(at, s.size(), "<secret>");
            }
          }
          return "S5: a secret in the log line: " + shown;
        }
      }
    }
    return "";
  }

  // ---- settling -----------------------------------------------------------

  std::string Settle(const Step& s) {
    Disarm();
    std::string note;
    auto cluster = sb_->Cloud().Cluster(arn_);
    if (cluster && std::ranges::find(kGateClosing, cluster->status) !=
                       std::end(kGateClosing)) {
      const std::string status(Pick(kGateOpening, s.a));
      (void)sb_->Cloud().PatchCluster(arn_, {{"Status", status}});
      note = " (cluster " + status + ")";
    }
    if (trace_) std::printf("     settle%s\n", note.c_str());
    // Each of the three cycles gets its own snapshot and safety check, while CheckLiveness looks
    // only at the state after the last.
    for (int i = 0; i < 3; ++i) {
      const Before before = Snapshot();
      sb_->ClearRequests();
      sb_->Cloud().ClearCalls();
      log_.Clear();
      // A monitor that ended in an earlier step is restarted by this
      // cycle; with the faults gone nothing may end it again.
      if (!Cycle()) return "L: the monitor ended while the scene stood still";
      AwaitQuiet();
      if (std::string v = CheckSafety(before, false); !v.empty()) return v;
    }
    // A settle counts as one step, though it adds three cycles.
    ++counts_.steps;
    return CheckLiveness();
  }

  std::string CheckLiveness() {
    const auto instances = Instances();
    std::set<std::string> listed, wanted;
    std::string members;
    std::optional<std::string> writer;
    for (const auto& i : instances) {
      const std::string key = InstanceKeyOf(i.arn);
      listed.insert(key);
      // Any listed instance may have a host, but only one past creation and with an endpoint must
      // have one. An instance that is "deleting" and still has its endpoint is therefore wanted.
      if (i.status != "creating" && !i.omit.contains("Endpoint")) {
        wanted.insert(key);
      }
      members += i.identifier + ", ";
      if (i.writer) writer = i.identifier;
    }
    // Cuts the last ", ", so "docs-4, docs-5, " becomes "docs-4, docs-5". Without the test, an
    // empty list would make size() - 2 wrap round to a huge length.
    if (!members.empty()) members.resize(members.size() - 2);

    const StringMap common = ClusterCommon();
    std::map<std::string, int> per_key;
    for (const Json& h : InstanceHosts()) {
      const std::string uuid = h.value("uuid", "");
      const uint64_t id = h.value("id", uint64_t{0});
      ++per_key[uuid];
      if (!listed.contains(uuid)) {
        return fmt::format("L1: host {} ({}) has no instance any more", id,
                           h.value("name", ""));
      }
      const StringMap held =
          CommonOf(sb_->Monitoring().Credentials(id, "docdb"));
      if (held != common) {
        return fmt::format(
            "L2: host {} ({}) holds common credentials {}, the cluster "
            "host {}",
            id, h.value("name", ""), ShowMap(held, secrets_),
            ShowMap(common, secrets_));
      }
    }
    for (const std::string& key : wanted) {
      // A key without a host reads as 0 here, so both a missing host and a duplicate fail.
      if (per_key[key] != 1) {
        return fmt::format("L1: {} live hosts for instance key {}",
                           per_key[key], key);
      }
    }
    auto cluster = sb_->Cloud().Cluster(arn_);
    if (!cluster) return "L3: the cluster is gone";
    // A variable that was never sent stays distinct from one sent with an empty value.
    auto var = [&](const char* name) -> std::optional<std::string> {
      auto it = last_vars_.find(name);
      if (it == last_vars_.end()) return std::nullopt;
      return it->second;
    };
    // Without a writer the optional is empty, and the variable has to be absent. Without instances
    // the member list is "", and the variable has to be present and empty.
    if (var("docdb.Status") != cluster->status ||
        var("docdb.DBClusterMembers") != members ||
        var("docdb.DBClusterWriter") != writer) {
      return fmt::format(
          "L3: variables show status {:?}, members {:?}, writer {:?}; the "
          "cloud {:?}, {:?}, {:?}",
          var("docdb.Status").value_or("-"),
          var("docdb.DBClusterMembers").value_or("-"),
          var("docdb.DBClusterWriter").value_or("-"), cluster->status,
          members, writer.value_or("-"));
    }
    // The lists are compared in order, so the tags must be queued in the order the cloud holds
    // them, with the unfit ones dropped.
    std::vector<std::pair<std::string, std::string>> want_tags, got_tags;
    for (const auto& t : cluster->tags) {
      if (TagFits(t)) want_tags.emplace_back(t.key, t.value);
    }
    for (const auto& t :
         last_tags_.additions.value_or(std::vector<api::Tag>{})) {
      got_tags.emplace_back(t.key, t.value);
    }
    // Any removals fail too. The message gives only the counts, which can be equal when the tags
    // themselves differ.
    if (want_tags != got_tags || last_tags_.removals) {
      return fmt::format("L4: {} tags queued, the cloud has {} that fit",
                         got_tags.size(), want_tags.size());
    }
    if (state_->last != "OK") {
      return "L5: the task's health is " + state_->last;
    }
    return "";
  }

  const bool trace_;
  std::mt19937_64 rng_;
  // This generator, the clock and the transport are handed to the resolver as plain pointers. They
  // are declared before it so that they are destroyed after it; keep that order.
  SeededRandom backoff_random_;
  SkippingClock clock_;
  std::unique_ptr<sandbox::Sandbox> sb_;
  std::string arn_;
  uint64_t parent_ = 0;
  std::set<std::string> secrets_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<cluster::HostsServiceClient> hosts_;
  std::shared_ptr<net::Transport> transport_;
  std::unique_ptr<cluster::AwsDocdbResolver> resolver_;
  std::shared_ptr<Chan<api::Event>> events_ = MakeChan<api::Event>(1000);
  std::shared_ptr<Chan<api::StringMap>> vars_ = MakeChan<api::StringMap>(1000);
  std::shared_ptr<Chan<api::TagsPayload>> tags_ =
      MakeChan<api::TagsPayload>(1000);
  std::shared_ptr<LastState> state_ = std::make_shared<LastState>();
  // Declared after the hosts client and the resolver it points to, so it is destroyed before them.
  // Empty before the first cycle and after a monitor has ended.
  std::optional<cluster::ClusterMonitor> monitor_;
  bool built_ = false;
  bool last_cycle_ok_ = true;
  api::StringMap last_vars_;
  api::TagsPayload last_tags_;
  testsupport::LogCapture log_{log::kDebug};
  chaos::Counts counts_;
  int next_instance_ = 4;
  uint64_t credentials_changes_ = 0;
  size_t foreign_hosts_ = 0;
  // These two flags and refused_ record what Arm has set up, for CheckSafety to count and Disarm
  // to undo.
  bool registration_quirk_ = false;
  bool cloud_quirk_ = false;
  std::optional<std::string> refused_;
};

// Relative weights of the step kinds, in enum order.
constexpr int kWeights[] = {
    12, 7, 10, 4, 4, 7, 4, 6, 4, 4, 2,  // changes
    14, 4, 4, 3, 5, 5, 5, 5, 3, 1,      // faults
    4,                                  // settle
};
// Catches a step kind added without a weight. It relies on kSettle being the last value of the
// enum and cannot notice weights in the wrong order.
static_assert(std::size(kWeights) == static_cast<size_t>(StepKind::kSettle) + 1);

// The kind is used as the index, so the names must follow the order of the enum.
const char* KindName(StepKind k) {
  constexpr const char* kNames[] = {
      "add instance",     "remove instance",
      "instance status",  "toggle endpoint",
      "move writer",      "cluster status",
      "tags",             "cluster credentials",
      "disable host",     "delete host",
      "foreign host",     "request fault",
      "fewer results",    "refused entry",
      "other uuid",       "instance page fault",
      "credentials read fault", "credentials write fault",
      "throttling",       "foreign instances",
      "endless pages",    "settle"};
  return kNames[static_cast<size_t>(k)];
}

}  // namespace

Counts& Counts::operator+=(const Counts& o) {
  steps += o.steps;
  faults += o.faults;
  cycles += o.cycles;
  restarts += o.restarts;
  return *this;
}

// Depends on the enum's order: all faults lie from kRequestFault up to, but not including,
// kSettle.
bool IsFault(const Step& s) {
  return s.kind >= StepKind::kRequestFault && s.kind < StepKind::kSettle;
}

// Has to read a, b and c with the same remainders as Apply and Arm, or the trace would name
// something other than what was done. The raw numbers are always added, so kinds without a detail
// text can be told apart as well.
std::string Describe(const Step& s) {
  std::string detail;
  switch (s.kind) {
    case StepKind::kInstanceStatus:
      detail = std::string(Pick(kInstanceStatuses, s.b));
      break;
    case StepKind::kAddInstance:
      detail = s.a % 3 == 0   ? "available"
               : s.a % 3 == 1 ? "creating"
                              : "without endpoint";
      break;
    case StepKind::kRequestFault:
      detail = fmt::format("{} on {}, chance {}", Pick(kRequestFaults, s.a),
                           Pick(kTargets, s.b).name, Pick(kChances, s.c));
      break;
    case StepKind::kThrottling:
      detail = fmt::format("{} x{}", Pick(kCloudOperations, s.a), 1 + s.b % 3);
      break;
    default:
      break;
  }
  return fmt::format("{}{}{} [{} {} {}]", KindName(s.kind),
                     detail.empty() ? "" : ": ", detail, s.a, s.b, s.c);
}

// Equal seeds and lengths give equal schedules with the same standard library; the standard does
// not fix how discrete_distribution turns the generator's numbers into kinds.
std::vector<Step> MakeSchedule(uint64_t seed, size_t length) {
  std::mt19937_64 gen(seed);
  std::discrete_distribution<int> kind(std::begin(kWeights),
                                       std::end(kWeights));
  std::vector<Step> steps;
  // Leaves room for the closing settle: a length of 5 draws four steps here. Writing i + 1 instead
  // of length - 1 keeps a length of 0 from wrapping round.
  for (size_t i = 0; i + 1 < length; ++i) {
    // Initialisers in braces are evaluated from left to right, which fixes the order of the draws
    // and so keeps the schedule the same for a seed.
    steps.push_back({.kind = static_cast<StepKind>(kind(gen)),
                     .a = static_cast<uint32_t>(gen()),
                     .b = static_cast<uint32_t>(gen()),
                     .c = static_cast<uint32_t>(gen())});
  }
  if (length > 0) {
    // Every schedule that is not empty ends in a settle, so whatever the last steps left behind is
    // still checked for progress.
    steps.push_back({.kind = StepKind::kSettle,
                     .a = static_cast<uint32_t>(gen())});
  }
  return steps;
}

Outcome RunSchedule(uint64_t seed, const std::vector<Step>& steps,
                    bool trace) {
  Outcome out;
  // A fresh World for each run, so that nothing carries over from an earlier run and a schedule
  // can be replayed from its seed.
  World world(seed, trace);
  if (Error err = world.Start()) {
    out.violation = fmt::format("the sandbox did not start: {}", err);
    return out;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string v = world.Play(steps[i], i);
    if (!v.empty()) {
      out.violation = std::move(v);
      out.step = i;
      break;
    }
  }
  // The counts are taken after a violation too, and then cover the steps up to and including the
  // failing one.
  out.counts = world.Counts();
  return out;
}

// Returns indices into steps, in rising order, rather than the steps themselves. The list starts
// with everything up to the failing step, and is replaced only by a shorter one that was seen to
// fail.
std::vector<size_t> Shrink(uint64_t seed, const std::vector<Step>& steps,
                           size_t failed_step, std::chrono::seconds budget) {
  const auto give_up = std::chrono::steady_clock::now() + budget;
  std::vector<size_t> kept;
  for (size_t i = 0; i <= failed_step && i < steps.size(); ++i) {
    kept.push_back(i);
  }
  // Any violation counts as a failure, so a shortened list may break another rule than the full
  // one did.
  auto fails = [&](const std::vector<size_t>& idx) {
    std::vector<Step> sub;
    for (size_t i : idx) sub.push_back(steps[i]);
    return !RunSchedule(seed, sub).Ok();
  };
  // Drop chunks, halving their size, then single steps; the failing step
  // itself stays last.
  for (size_t chunk = std::max<size_t>(kept.size() / 2, 1); chunk >= 1;
       chunk /= 2) {
    bool dropped = true;
    // A pass is repeated at the same chunk size as long as it drops something, because one removal
    // can make another possible.
    while (dropped) {
      dropped = false;
      for (size_t at = 0; at + 1 < kept.size();) {
        // Checked before each trial, so a run in progress is finished and may exceed the budget.
        // The best list found so far is returned.
        if (std::chrono::steady_clock::now() > give_up) return kept;
        // Never reaches the last entry: with 10 steps kept and a chunk of 5, the second chunk
        // starts at 5 and is cut to 4, which leaves index 9 alone.
        const size_t n = std::min(chunk, kept.size() - 1 - at);
        std::vector<size_t> trial(kept.begin(), kept.begin() + at);
        trial.insert(trial.end(), kept.begin() + at + n, kept.end());
        if (n > 0 && fails(trial)) {
          // The position stays as it is, because the steps after the dropped chunk have moved up
          // to it.
          kept = std::move(trial);
          dropped = true;
        } else {
          at += std::max<size_t>(n, 1);
        }
      }
    }
    if (chunk == 1) break;
  }
  return kept;
}

}  // namespace ox::chaos
