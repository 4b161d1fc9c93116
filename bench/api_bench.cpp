// Cost of talking to the monitoring service: MakeRequest round trips over
// the process's default transport against a local keep-alive server (the
// in-process sandbox), and the encoding of the largest body the agent
// sends, a 16-host registration, to JSON and gzip.
//
// Allocations are counted per thread by a replacement of the global
// operator new, so "allocs_per_request" is what the client side of a round
// trip allocates; the server's threads are left out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "api/services.h"
#include "net/transport.h"
#include "sandbox/sandbox.h"
#include "support/bench_sandbox.h"

// Counts operator new per thread for the allocations-per-request figure.
#include "alloc_count.h"

namespace {

namespace api = ox::api;
namespace sandbox = ox::sandbox;

using ox::testsupport::kBenchCluster;
using ox::testsupport::kBenchToken;

sandbox::Sandbox& Server() {
  return ox::testsupport::BenchSandbox(
      {{"user", "admin"}, {"pass", "hunter2"}, {"sslEnabled", "true"}});
}

// Runs `round_trip` once per iteration and reports requests per second and
// the client side's allocations per request.
template <typename F>
void RoundTrips(benchmark::State& state, F round_trip) {
  auto client = ox::testsupport::BenchClient(Server());
  // Warm up: the connection is opened outside the measurement.
  if (auto err = round_trip(*client)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = ox::bench::t_operator_news;
    ox::Error err = round_trip(*client);
    allocations += ox::bench::t_operator_news - before;
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["requests_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_request"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["connections"] =
      static_cast<double>(Server().ConnectionCount());
}

// PUT /hosts/<id>/variables: a gzip'd body out, an empty 200 back.
void PutVariables(benchmark::State& state) {
  const api::StringMap vars = {{"docdb.Engine", "docdb"},
                               {"docdb.EngineVersion", "5.0.0"},
                               {"docdb.Status", "available"},
                               {"docdb.Endpoint", "dc1.cluster.local:27017"}};
  RoundTrips(state, [&](api::Client& c) {
    return c.hosts.ReportVariables(kBenchCluster, vars).err;
  });
}
BENCHMARK(PutVariables)->UseRealTime();

// GET /hosts/<id>/credentials: an empty object out, a JSON map decoded.
void GetCredentials(benchmark::State& state) {
  RoundTrips(state, [](api::Client& c) {
    auto r = c.hosts.GetCredentials(kBenchCluster, "docdb");
    benchmark::DoNotOptimize(r.value);
    return r.err;
  });
}
BENCHMARK(GetCredentials)->UseRealTime();

// The registration the cluster monitor sends for a 16-instance cluster.
api::HostAgentsRequest Registration16() {
  api::HostAgentsRequest req;
  req.parent = 41;
  req.data.emplace();
  for (int i = 0; i < 16; ++i) {
    const std::string name = "dc1-instance-" + std::to_string(i + 1);
    const std::string address = name + ".abcdefghijkl.eu-west-1.docdb.local";
    const std::string binding = address + ":27017";
    api::HostAgents entry;
    api::Host& h = entry.host;
    h.uuid = std::string(32, static_cast<char>('a' + i % 6));
    h.parent = 41;
    h.cluster = kBenchCluster;
    h.name = name;
    h.type = "docdb";
    h.description = "DocumentDB instance listening on " + binding;
    h.os = "FreeBSD";
    h.arch = "amd64";
    h.options = {{"query-capture", "sniff"}};
    h.credentials = {{"host", address},      {"port", "27017"},
                     {"user", "admin"},      {"pass", "hunter2"},
                     {"sslEnabled", "true"}, {"sslKey", "rds-ca-2019"}};
    entry.agents = {
        {.agent = "ox-docdb-query", .config = {{"binding", binding}}},
        {.agent = "ox-docdb-metrics", .config = {{"binding", binding}}}};
    req.data->push_back(std::move(entry));
  }
  return req;
}

// JSON text alone.
void EncodeRegistrationJson(benchmark::State& state) {
  const api::HostAgentsRequest req = Registration16();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = api::ToJson(req);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(EncodeRegistrationJson);

// JSON and gzip, the body exactly as MakeRequest sends it.
void EncodeRegistrationGzip(benchmark::State& state) {
  const api::HostAgentsRequest req = Registration16();
  // Never sends: only its body encoding is measured.
  auto client =
      api::NewClient(kBenchToken, std::string(api::kDefaultBaseUrl), nullptr);
  const api::BodyWriter body = api::JsonBody(req);
  const size_t json_bytes = api::ToJson(req)->size();
  size_t gzip_bytes = 0;
  for (auto _ : state) {
    auto gz = client->EncodeBody(body);
    if (!gz) {
      state.SkipWithError(gz.error().Message().c_str());
      break;
    }
    gzip_bytes = gz->size();
    benchmark::DoNotOptimize(gz);
  }
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["gzip_bytes"] = static_cast<double>(gzip_bytes);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * json_bytes));
}
BENCHMARK(EncodeRegistrationGzip);

}  // namespace
