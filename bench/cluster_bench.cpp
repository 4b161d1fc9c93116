// Cost of the cluster monitor's poll cycle for a 16-instance cluster (the
// most a cluster can have), against the in-process sandbox over loopback.
// The agent side is the real one: the monitoring-service client, the cloud
// DocumentDB client with its credential chain and signer, and the monitor.
//
//   SteadyCycle          a cycle with nothing to do: the cluster host's
//                        credentials, DescribeDBClusters, ListTagsForResource,
//                        the known hosts, DescribeDBInstances
//   SteadyCycleVsLibcurl the same cycle, alternating with a replay of its
//                        recorded requests through libcurl, the reference
//                        for what the bare HTTP exchanges cost
//   RegisterCycle        a cycle that finds all 16 instances new and
//                        registers them in one request
//
// The sandbox serves on threads of this process, so the figures are the
// thread CPU time of the thread running the cycle (cpu_us), the heap
// allocations it makes (allocs: operator new; mallocs: every malloc,
// C libraries included) and its minor page faults (faults), all counted
// per thread so that the server's threads stay out. The benchmark's own "CPU"
// column is that thread's time over the whole iteration, queue draining and (in
// SteadyCycleVsLibcurl) the replay included.
//
// The whole process runs on one CPU. A client that waits for an answer from a
// server thread on another CPU pays for wake-ups whose cost depends on where
// the scheduler put the threads, which moved the libcurl reference by a
// factor of two between runs; on one CPU every exchange is the same
// hand-over, for the agent and for libcurl alike.
//
// Logging is at WARN, so INFO lines are neither formatted nor written.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "cloud/docdb.h"
#include "cluster/monitor.h"
#include "cluster/services.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/gzip.h"
#include "core/ticker.h"
#include "log/logger.h"
#include "net/transport.h"
#include "runtime/checkin.h"
#include "sandbox/sandbox.h"
#include "support/idle_ticks.h"

// ---- allocation counting ------------------------------------------------

// operator new, per thread.
#include "alloc_count.h"
#include "core/strings.h"

namespace {

thread_local uint64_t t_mallocs = 0;  // heap allocations of any kind

}  // namespace

// libcurl, OpenSSL, zlib and pugixml allocate with malloc, not operator
// new: counting at malloc compares the agent with libcurl on equal terms.
// glibc exports its allocator under __libc_* names, so the counting
// versions forward there and the heap stays glibc's own.
#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void __libc_free(void* p);

void* malloc(size_t n) noexcept {
  ++t_mallocs;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  ++t_mallocs;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  ++t_mallocs;
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) noexcept {
  ++t_mallocs;
  return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) noexcept {
  ++t_mallocs;
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  ++t_mallocs;
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

namespace api = ox::api;
namespace net = ox::net;
namespace cloud = ox::cloud;
namespace cluster = ox::cluster;
namespace sandbox = ox::sandbox;
using ox::EqualsIgnoreCase;
using ox::Error;
using ox::Result;
using ox::Unexpected;

constexpr std::string_view kToken = "bench-token";
constexpr uint64_t kClusterHost = 42;
constexpr int kInstances = 16;
constexpr char kCloudKeyId[] = "AKIDBENCHCLUSTER";
constexpr char kCloudSecret[] = "bench-secret-9d31";

// ---- measurement ----------------------------------------------------------

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Minor page faults of the calling thread: memory the heap gave back to the
// system and takes again costs a fault per page touched.
int64_t ThreadPageFaults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// Thread CPU time, allocations and page faults of the calling thread,
// summed over the sections between Start and Stop.
class Meter {
 public:
  void Start() {
    faults0_ = ThreadPageFaults();
    news0_ = ox::bench::t_operator_news;
    mallocs0_ = t_mallocs;
    cpu0_ = ThreadCpuNanos();
  }
  void Stop() {
    cpu_ += ThreadCpuNanos() - cpu0_;
    news_ += ox::bench::t_operator_news - news0_;
    mallocs_ += t_mallocs - mallocs0_;
    faults_ += ThreadPageFaults() - faults0_;
    ++sections_;
  }

  double CpuMicros() const { return PerSection(cpu_) / 1e3; }
  double News() const { return PerSection(news_); }
  double Mallocs() const { return PerSection(mallocs_); }
  double PageFaults() const { return PerSection(faults_); }

 private:
  double PerSection(double total) const {
    return sections_ == 0 ? 0 : total / static_cast<double>(sections_);
  }

  int64_t cpu0_ = 0, cpu_ = 0;
  uint64_t news0_ = 0, news_ = 0;
  uint64_t mallocs0_ = 0, mallocs_ = 0;
  int64_t faults0_ = 0, faults_ = 0;
  uint64_t sections_ = 0;
};

// ---- the services and the agent's clients ---------------------------------

sandbox::Sandbox* g_sandbox = nullptr;  // started by main

sandbox::Sandbox& Server() { return *g_sandbox; }

// The agent's one transport, shared by the monitoring-service client and
// the cloud clients. Never destroyed: the clients keep using it.
const std::shared_ptr<net::Transport>& Transport() {
  static auto* transport = new std::shared_ptr<net::Transport>(
      std::make_shared<net::Transport>(net::Transport::Options{}));
  return *transport;
}

// The agent's one monitoring-service client, on that transport.
api::Client& Client() {
  static const std::shared_ptr<api::Client> kClient =
      api::NewClient(kToken, Server().BaseUrl(), Transport());
  return *kClient;
}

// The cluster host 42 with a parent OS host; its "docdb" credentials name a
// cloud cluster of 16 instances (the first the writer) with two tags.
sandbox::Options SandboxOptions() {
  sandbox::Options opts;
  opts.monitoring.token = std::string(kToken);
  opts.monitoring.cluster_host = kClusterHost;
  cloud::Credentials keys;
  keys.access_key_id = kCloudKeyId;
  keys.secret_access_key = kCloudSecret;
  opts.cloud.credentials = {keys};
  const std::string arn =
      sandbox::AddClusterSeed(opts.cloud, "bench-docs", kInstances,
                              {{"team", "storage"}, {"env", "bench"}});
  opts.monitoring.cluster_credentials = {{"arn", arn},
                                         {"user", "admin"},
                                         {"pass", "s3cr3t-pw"},
                                         {"sslEnabled", "true"}};
  // Every client keeps one connection for the whole run.
  opts.keep_alive_max_count = SIZE_MAX;
  opts.keep_alive_timeout_sec = 60;
  opts.max_requests = 256;
  return opts;
}

// Sends every cloud call to the sandbox with the sandbox's keys, and keeps
// the developer's own cloud set-up and the instance metadata service out.
// `no_files` is a directory that does not exist.
void SetCloudEnvironment(const std::filesystem::path& no_files) {
  for (const char* name :
       {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_REGION",
        "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_DOCDB",
        "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
    unsetenv(name);
  }
  setenv("AWS_ACCESS_KEY_ID", kCloudKeyId, 1);
  setenv("AWS_SECRET_ACCESS_KEY", kCloudSecret, 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  setenv("AWS_CONFIG_FILE", (no_files / "config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (no_files / "credentials").c_str(), 1);
}

// ---- the monitor ------------------------------------------------------------

// Counts the monitor's health reports; any Warn or Error means the cycle
// did not do what the bench meant to measure.
class CountingState final : public ox::runtime::State {
 public:
  void Ok() override { ++ok; }
  void Warn(std::string_view) override { ++failures; }
  void Error(std::string_view) override { ++failures; }
  void Exit() override {}
  const std::string& Name() const override { return name_; }

  int ok = 0;
  int failures = 0;

 private:
  const std::string name_ = "MonitorDocumentDBCluster";
};

// A cluster monitor built as the agent's cluster task builds it, cloud tags
// on, on the agent's monitoring-service client and the real cloud
// resolver; health state and queues in the bench's hands.
class Rig {
 public:
  // One poll cycle, measured by `meter` when given. The queues are drained
  // afterwards, outside the measurement, as the agent's other tasks would.
  Error Cycle(Meter* meter = nullptr) {
    const int failures = state_->failures;
    if (meter) meter->Start();
    const bool ok = monitor_.RunCycle();
    if (meter) meter->Stop();
    Drain(events_);
    Drain(vars_);
    Drain(tags_);
    if (!ok || state_->failures != failures) {
      return Error("the cycle failed (see the log)");
    }
    return Error();
  }

 private:
  template <typename T>
  static void Drain(const std::shared_ptr<ox::Chan<T>>& ch) {
    while (ch->TryRecv()) {
    }
  }

  std::shared_ptr<CountingState> state_ = std::make_shared<CountingState>();
  std::shared_ptr<ox::Chan<api::Event>> events_ = ox::MakeChan<api::Event>(64);
  std::shared_ptr<ox::Chan<api::StringMap>> vars_ =
      ox::MakeChan<api::StringMap>(64);
  std::shared_ptr<ox::Chan<api::TagsPayload>> tags_ =
      ox::MakeChan<api::TagsPayload>(64);
  cluster::HostsServiceClient hosts_{Client().hosts};
  cluster::AwsDocdbResolver resolver_{{.transport = Transport().get()}};
  cluster::ClusterMonitor monitor_{{.ticks = std::make_shared<ox::testsupport::IdleTicks>(),
                                    .poll_interval = std::chrono::seconds(60),
                                    .hosts = &hosts_,
                                    .resolver = &resolver_,
                                    .events = events_,
                                    .vars = vars_,
                                    .tags = tags_,
                                    .state = state_,
                                    .cluster_host_id = kClusterHost}};
};

uint64_t LastSeq() {
  auto all = Server().Requests();
  return all.empty() ? 0 : all.back().seq;
}

// A write to the monitoring service: a registration, a deletion, a
// credentials copy.
bool ChangesHosts(const sandbox::RecordedRequest& r) {
  return r.path.starts_with("/v2/") && r.method != "GET";
}

// Runs one cycle and returns the requests it made.
Result<std::vector<sandbox::RecordedRequest>> RecordCycle(Rig& rig) {
  const uint64_t since = LastSeq();
  if (Error err = rig.Cycle()) return Unexpected(err);
  return Server().Requests({.since = since});
}

// The requests of a cycle with nothing to do: the cluster host's
// credentials and the hosts' listing; the cluster, its tags and its
// instances.
constexpr size_t kSteadyRequests = 5;

// Cycles until one changes nothing (the first ones register the hosts and
// bring their credentials into line); returns that cycle's requests.
Result<std::vector<sandbox::RecordedRequest>> RecordSteadyCycle(Rig& rig) {
  for (int i = 0; i < 8; ++i) {
    auto cycle = RecordCycle(rig);
    if (!cycle) return cycle;
    if (cycle->size() != kSteadyRequests ||
        std::ranges::any_of(*cycle, ChangesHosts)) {
      continue;
    }
    const auto count = [&](std::string_view method, std::string_view prefix) {
      return std::ranges::count_if(*cycle, [&](const auto& r) {
        return r.method == method && r.path.starts_with(prefix);
      });
    };
    if (count("GET", "/v2/hosts") != 2 || count("POST", "/") != 3) {
      return Unexpected(Error("a steady cycle made unexpected requests"));
    }
    return cycle;
  }
  return Unexpected(Error("the cycles never settled"));
}

// Every monitoring host back to the seed: the cluster host and its parent,
// no instance hosts.
Error ResetServices() {
  Server().Reset();
  auto members = Server().Monitoring().SelectHosts(
      fmt::format("(^{} and not {})", kClusterHost, kClusterHost));
  if (!members) return members.error();
  if (!members->empty()) return Error("the reset left instance hosts");
  return Error();
}

// ---- libcurl replay -------------------------------------------------------

// Sends recorded requests again through one libcurl easy handle (one
// keep-alive connection), with the headers and body bytes the agent sent,
// and keeps each answer's body. The requests are prepared up front, so a
// replay costs libcurl's HTTP exchange and nothing else.
class CurlReplay {
 public:
  CurlReplay() : h_(curl_easy_init()) {}
  ~CurlReplay() {
    Clear();
    if (h_) curl_easy_cleanup(h_);
  }
  CurlReplay(const CurlReplay&) = delete;
  CurlReplay& operator=(const CurlReplay&) = delete;

  Error Load(const std::vector<sandbox::RecordedRequest>& recorded,
             const std::string& base_url) {
    if (!h_) return Error("curl_easy_init failed");
    Clear();
    for (const sandbox::RecordedRequest& r : recorded) {
      Prepared p{
          .url = base_url + r.target, .method = r.method, .status = r.status};
      p.body = r.body;
      bool gzipped = false;
      // Headers libcurl would add on its own are switched off unless the
      // agent sent them, so both send the same header set.
      bool sent_accept = false;
      for (const auto& [name, value] : r.headers) {
        if (EqualsIgnoreCase(name, "Content-Length")) continue;
        if (EqualsIgnoreCase(name, "Accept-Encoding")) {
          // libcurl asks for the encoding and decodes the answer, as the
          // agent does.
          p.accept_encoding = value;
          continue;
        }
        if (EqualsIgnoreCase(name, "Content-Encoding") && value == "gzip") {
          gzipped = true;
        }
        if (EqualsIgnoreCase(name, "Accept")) sent_accept = true;
        p.headers = curl_slist_append(p.headers, (name + ": " + value).c_str());
      }
      if (!sent_accept) p.headers = curl_slist_append(p.headers, "Accept:");
      p.headers = curl_slist_append(p.headers, "Expect:");
      if (gzipped) {
        // One member at zlib's default level: what the agent sends.
        auto gz = ox::Gzip(r.body);
        if (!gz) return gz.error();
        if (gz->size() != r.wire_bytes) {
          return ox::Errorf("{} {}: gzip gives {} bytes, the agent sent {}",
                            r.method, r.path, gz->size(), r.wire_bytes);
        }
        p.body = std::move(*gz);
      } else if (p.body.size() != r.wire_bytes) {
        return ox::Errorf("{} {}: body of {} bytes, {} on the wire", r.method,
                          r.path, p.body.size(), r.wire_bytes);
      }
      reqs_.push_back(std::move(p));
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlReplay::Write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &response_);
    // Loopback only, whatever proxy the environment names.
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    response_.reserve(64 * 1024);
    return Error();
  }

  // One pass over the loaded requests; every answer must carry the status
  // the agent got.
  Error Run() {
    received_ = 0;
    for (const Prepared& p : reqs_) {
      response_.clear();
      curl_easy_setopt(h_, CURLOPT_URL, p.url.c_str());
      const char* plain = "GET";
      if (p.body.empty()) {
        curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      } else {
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, p.body.data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(p.body.size()));
        plain = "POST";
      }
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST,
                       p.method == plain ? nullptr : p.method.c_str());
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, p.headers);
      curl_easy_setopt(
          h_, CURLOPT_ACCEPT_ENCODING,
          p.accept_encoding.empty() ? nullptr : p.accept_encoding.c_str());
      if (CURLcode rc = curl_easy_perform(h_); rc != CURLE_OK) {
        return ox::Errorf("libcurl {} {}: {}", p.method, p.url,
                          curl_easy_strerror(rc));
      }
      long status = 0;
      curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
      if (status != p.status) {
        return ox::Errorf("libcurl {} {}: status {}, the agent got {}: {}",
                          p.method, p.url, status, p.status, response_);
      }
      received_ += response_.size();
    }
    return Error();
  }

  size_t Requests() const { return reqs_.size(); }
  // Response body bytes of the last pass.
  uint64_t ReceivedBytes() const { return received_; }

 private:
  struct Prepared {
    std::string url{};
    std::string method{};
    int status = 0;
    std::string body{};  // as on the wire
    std::string accept_encoding{};
    curl_slist* headers = nullptr;
  };

  static size_t Write(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  void Clear() {
    for (Prepared& p : reqs_) curl_slist_free_all(p.headers);
    reqs_.clear();
  }

  CURL* h_;
  std::vector<Prepared> reqs_;
  std::string response_;
  uint64_t received_ = 0;
};

// ---- benchmarks -------------------------------------------------------------

// A rig in the steady state; the error is for SkipWithError.
Result<std::vector<sandbox::RecordedRequest>> SteadyRig(Rig& rig) {
  // The first cycle also sets the monitor up.
  if (Error err = ResetServices()) return Unexpected(err);
  return RecordSteadyCycle(rig);
}

void SteadyCycle(benchmark::State& state) {
  Rig rig;
  auto steady = SteadyRig(rig);
  if (!steady) {
    state.SkipWithError(steady.error().Message().c_str());
    return;
  }
  Meter agent;
  for (auto _ : state) {
    if (Error err = rig.Cycle(&agent)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["cpu_us"] = agent.CpuMicros();
  state.counters["allocs"] = agent.News();
  state.counters["mallocs"] = agent.Mallocs();
  state.counters["faults"] = agent.PageFaults();
  state.counters["requests"] = static_cast<double>(steady->size());
}
BENCHMARK(SteadyCycle)->Unit(benchmark::kMicrosecond);

// Recorded signatures are accepted for 15 minutes; a fresh recording well
// before that keeps long runs replayable.
constexpr auto kRerecordAfter = std::chrono::minutes(5);

void SteadyCycleVsLibcurl(benchmark::State& state) {
  Rig rig;
  auto steady = SteadyRig(rig);
  CurlReplay replay;
  Error err =
      steady ? replay.Load(*steady, Server().BaseUrl()) : steady.error();
  // The replay's connection is opened outside the measurement, as the
  // agent's is.
  if (!err) err = replay.Run();
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto recorded_at = std::chrono::steady_clock::now();
  Meter agent, curl;
  for (auto _ : state) {
    if (std::chrono::steady_clock::now() - recorded_at > kRerecordAfter) {
      state.PauseTiming();
      auto fresh = RecordSteadyCycle(rig);
      err = fresh ? replay.Load(*fresh, Server().BaseUrl()) : fresh.error();
      recorded_at = std::chrono::steady_clock::now();
      state.ResumeTiming();
      if (err) break;
    }
    if ((err = rig.Cycle(&agent))) break;
    curl.Start();
    err = replay.Run();
    curl.Stop();
    if (err) break;
  }
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  state.counters["agent_cpu_us"] = agent.CpuMicros();
  state.counters["libcurl_cpu_us"] = curl.CpuMicros();
  state.counters["agent_over_libcurl"] = agent.CpuMicros() / curl.CpuMicros();
  state.counters["agent_mallocs"] = agent.Mallocs();
  state.counters["libcurl_mallocs"] = curl.Mallocs();
  state.counters["agent_faults"] = agent.PageFaults();
  state.counters["libcurl_faults"] = curl.PageFaults();
  state.counters["requests"] = static_cast<double>(replay.Requests());
  state.counters["response_bytes"] =
      static_cast<double>(replay.ReceivedBytes());
}
BENCHMARK(SteadyCycleVsLibcurl)->Unit(benchmark::kMicrosecond);

// Checks that the cycle just run registered every instance in one request.
Error CheckRegistered() {
  auto puts = Server().Requests({.method = "PUT", .path_prefix = "/v2/hosts"});
  if (puts.size() != 1) {
    return ox::Errorf("{} registration requests, not 1", puts.size());
  }
  const auto body = puts.front().BodyJson();
  const auto data = body.is_object() ? body.find("data") : body.end();
  if (data == body.end() || !data->is_array() ||
      data->size() != static_cast<size_t>(kInstances)) {
    return Error("the registration did not carry 16 entries");
  }
  auto members = Server().Monitoring().SelectHosts(
      fmt::format("(^{} and not {})", kClusterHost, kClusterHost));
  if (!members) return members.error();
  if (members->size() != static_cast<size_t>(kInstances)) {
    return ox::Errorf("{} instance hosts registered, not 16", members->size());
  }
  return Error();
}

void RegisterCycle(benchmark::State& state) {
  Rig rig;
  // The first cycle sets the monitor up, opens the connections and makes
  // the cloud client.
  Error err = ResetServices();
  if (!err) err = rig.Cycle();
  if (!err) err = CheckRegistered();
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  Meter agent;
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    err = ResetServices();
    state.ResumeTiming();
    if (err) break;
    if ((err = rig.Cycle(&agent))) break;
    state.PauseTiming();
    err = CheckRegistered();
    requests = Server().Requests().size();
    state.ResumeTiming();
    if (err) break;
  }
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  state.counters["cpu_us"] = agent.CpuMicros();
  state.counters["allocs"] = agent.News();
  state.counters["mallocs"] = agent.Mallocs();
  state.counters["faults"] = agent.PageFaults();
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(RegisterCycle)->Unit(benchmark::kMicrosecond);

// Binds the process to the CPU it runs on before any thread starts, so that
// the sandbox's threads inherit it.
std::string PinToOneCpu() {
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) CPU_SET(cpu, &set);
  if (cpu < 0 || sched_setaffinity(0, sizeof(set), &set) != 0) {
    return "all (could not bind to one)";
  }
  return fmt::format("one (CPU {}), shared by the cycle and the sandbox", cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cpus = PinToOneCpu();
  // The environment is set before anything reads it.
  std::error_code ec;
  const std::filesystem::path no_files =
      std::filesystem::temp_directory_path(ec) /
      fmt::format("cluster_bench.{}", getpid());
  SetCloudEnvironment(no_files);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ox::log::SetLevel(ox::log::kWarn);

  auto sb = std::make_unique<sandbox::Sandbox>(SandboxOptions());
  if (auto port = sb->Start(); !port) {
    std::fprintf(stderr, "sandbox: %s\n", port.error().Message().c_str());
    return 1;
  }
  g_sandbox = sb.get();
  setenv("AWS_ENDPOINT_URL_DOCDB", sb->CloudUrl().c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cluster", "16 instances, cloud tags on");
  benchmark::AddCustomContext("logging", "WARN (INFO lines not formatted)");
  benchmark::AddCustomContext("cpus", cpus);
  benchmark::AddCustomContext(
      "figures",
      "cpu_us: thread CPU per cycle; allocs: operator new; mallocs: all heap "
      "allocations; faults: minor page faults");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  sb->Stop();
  g_sandbox = nullptr;
  curl_global_cleanup();
  return 0;
}
