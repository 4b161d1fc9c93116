// Start-up latency: from exec of the agent to its first check-in arriving
// at a loopback monitoring service, over plain HTTP and over HTTPS. The
// HTTPS service's throw-away CA is trusted the two ways an operator's
// system can hold it: a hashed certificate directory (SSL_CERT_DIR, read
// on demand) and a whole bundle file (SSL_CERT_FILE: the system's bundle
// with the CA appended, parsed at the first handshake). Targets: under
// 30 ms for HTTP and under 40 ms for HTTPS (median). Last, the cost of the
// trust anchors alone: one TLS client configuration built each way.
//
//   startup_bench [runs]      (default 15 runs per row)
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using ox::net::testing::Reply;
using ox::net::testing::SeenRequest;
using ox::net::testing::TestServer;
using ox::testsupport::Process;
using ox::testsupport::TempDir;
using ox::testsupport::WriteFile;

constexpr char kAgent[] = OX_AGENT_PATH;

// Answers every request with an empty JSON object and notes when the first
// check-in arrived.
class Service {
 public:
  explicit Service(bool tls)
      : server_([this](const SeenRequest& r) { return Answer(r); },
                TestServer::Config{.tls = tls}) {}

  void Reset() { checkin_at_.store(0); }
  std::optional<Clock::time_point> CheckinAt() const {
    const int64_t t = checkin_at_.load();
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }
  std::string Url() const { return server_.Url(""); }
  TestServer& Server() { return server_; }

 private:
  Reply Answer(const SeenRequest& r) {
    if (r.target.ends_with("/checkin")) {
      int64_t none = 0;
      checkin_at_.compare_exchange_strong(
          none, Clock::now().time_since_epoch().count());
    }
    return ox::net::testing::Ok("{}");
  }

  std::atomic<int64_t> checkin_at_{0};
  TestServer server_;
};

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

struct Row {
  std::string name;
  Service* service;
  std::map<std::string, std::optional<std::string>> env;
};

// Milliseconds from exec to the first check-in, one entry per run that
// checked in.
std::vector<double> Measure(const Row& row, const TempDir& dir, int runs) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    row.service->Reset();
    std::map<std::string, std::optional<std::string>> env{
        {"OX_CONFIG_FILE", dir / "empty.conf"},
        {"OX_API_TOKEN", std::nullopt},
        {"OX_HOST_ID", std::nullopt},
        {"__OX_SUPERVISOR", std::nullopt},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"SSL_CERT_FILE", std::nullopt},
        {"SSL_CERT_DIR", std::nullopt}};
    for (const auto& [k, v] : row.env) env[k] = v;
    const Clock::time_point start = Clock::now();
    Process agent(
        kAgent,
        {"--api-uri=" + row.service->Url(), "--api-token=bench", "--host-id=12",
         "--log-type=stderr", "--log-level=3", "--lock-dir=" + dir / "lock"},
        env);
    const Clock::time_point give_up = start + std::chrono::seconds(5);
    std::optional<Clock::time_point> at;
    while (!(at = row.service->CheckinAt()) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    agent.Signal(SIGKILL);
    const auto result = agent.Wait();
    if (!at) {
      std::fprintf(stderr, "%s: no check-in within 5 s: %s\n", row.name.c_str(),
                   result.err.c_str());
      continue;
    }
    out.push_back(
        std::chrono::duration<double, std::milli>(*at - start).count());
  }
  return out;
}

// Milliseconds the first TLS client configuration of a process takes to
// build with the system's roots found through `var`=`value`, each run with
// a bundle file of its own so that none is already loaded (median of
// `runs`).
double ContextMs(const char* var, const std::function<std::string(int)>& value,
                 int runs) {
  std::vector<double> ms;
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  for (int i = 0; i < runs; ++i) {
    ::setenv(var, value(i).c_str(), 1);
    const Clock::time_point start = Clock::now();
    auto ctx = ox::net::TlsContext::Create({});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start)
                     .count());
    ::unsetenv(var);
    if (!ctx) std::fprintf(stderr, "%s\n", ctx.error().Message().c_str());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  TempDir dir;
  WriteFile(dir / "empty.conf", "{}");
  Service plain(false);
  Service secure(true);

  // The service's certificate as a hashed directory and as a bundle.
  const std::string pem = CertPem(secure.Server().Cert());
  const std::string hashed = dir / "hashed";
  std::filesystem::create_directories(hashed);
  WriteFile(hashed + "/" +
                fmt::format("{:08x}.0",
                            X509_subject_name_hash(secure.Server().Cert())),
            pem);
  // OpenSSL's default bundle: the system's roots, 146 of them on Debian.
  std::string bundle = ox::testsupport::ReadFile(X509_get_default_cert_file());
  WriteFile(dir / "bundle.pem", bundle + pem);

  const std::vector<Row> rows = {
      {"http", &plain, {}},
      {"https, hashed directory", &secure, {{"SSL_CERT_DIR", hashed}}},
      {"https, whole bundle file",
       &secure,
       {{"SSL_CERT_FILE", dir / "bundle.pem"}}},
  };
  std::printf("%-28s %8s %8s %8s %8s   (exec to first check-in, %d runs)\n",
              "startup", "min ms", "median", "p90", "max", runs);
  for (const Row& row : rows) {
    std::vector<double> ms = Measure(row, dir, runs);
    if (ms.empty()) {
      std::printf("%-28s   no check-in\n", row.name.c_str());
      continue;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
      return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    std::printf("%-28s %8.1f %8.1f %8.1f %8.1f\n", row.name.c_str(), ms.front(),
                at(0.5), at(0.9), ms.back());
  }

  // The trust anchors alone, in process: what the first handshake pays.
  std::printf("%-28s %8.2f ms\n", "roots: hashed directory",
              ContextMs(
                  "SSL_CERT_DIR", [&](int) { return hashed; }, runs));
  for (int i = 0; i < runs; ++i) {
    WriteFile(dir / fmt::format("bundle-{}.pem", i), bundle);
  }
  std::printf(
      "%-28s %8.2f ms\n", "roots: whole bundle file",
      ContextMs(
          "SSL_CERT_FILE",
          [&](int i) { return dir / fmt::format("bundle-{}.pem", i); }, runs));
  return 0;
}
