// The monitoring service's API client: one Client per process, shared by
// every task. The token, the base URL and the transport are the client's
// own; nothing it does depends on process-wide settings.
//
//   std::shared_ptr<api::Client> c =
//       api::NewClient(opts.api_token, opts.api_uri, network.transport);
//   c->SetReadOnly(opts.dry_run);
//   c->SetLog(std::make_shared<api::LevelledLogger>());
//   api::Reply r = c->Hosts.Delete(42);
//   if (r.err) log::Warnf("delete failed: {}", r.err);
//
// Every operation returns a Reply (or ReplyWith<T> when it also yields a
// value): the response, absent when none came back, and the error, empty on
// success. A response may come with an error (status above 299, a refused
// redirect, a body that does not decode).
//
// The API token appears in the Authorization header only; no log line,
// error text or report carries it.
//
// Thread safety: MakeRequest and the operations may run on any number of
// threads at once. SetReadOnly, SetLog, SetTransport and SetRequestTimeout
// are start-up operations, done before the client is shared.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "api/services.h"
#include "core/error.h"
#include "core/mutex.h"
#include "net/transport.h"

namespace ox::api {

// The monitoring service's public API endpoint, the default of --api-uri.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.ombrivex.com";
inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kLibraryVersion = "v0.2.4";
inline constexpr std::string_view kUserAgent = "ombrivex-cpp-api-client/v0.2.4";
// Overall limit of one request, response body included.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// Where the unexpected-payload warning goes.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(fmt::string_view format, fmt::format_args args) = 0;
};

// Forwards warnings to the process-wide levelled logger (ox::log) at WARN.
class LevelledLogger final : public Logger {
 public:
  void Warnf(fmt::string_view format, fmt::format_args args) override;
};

// Request and body-byte counters, as GetStats reads them.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  // Body bytes per first path segment ("events", "hosts?multi=true", "_").
  std::map<std::string, uint64_t> bytes_by_key;
};

// Query parameters; keys come out in ascending byte order.
using Query = std::map<std::string, std::string>;

// A request body: writes one JSON value. Null for no body.
using BodyWriter = std::function<void(JsonWriter&)>;
// A response target: reads the answer's JSON text into the caller's
// record. Null for none.
using Decoder = std::function<Error(std::string_view)>;

template <typename T>
BodyWriter JsonBody(const T& v) {
  return [&v](JsonWriter& w) { WriteJson(w, v); };
}
template <typename T>
Decoder Into(T* target) {
  return [target](std::string_view text) { return FromJson(text, target); };
}

// "" for an absent or empty map, else "?" and the parameters, keys in
// ascending byte order, keys and values query-escaped (space as "+").
std::string BuildQueryString(const Query* query);

// The counter key of a request path: the first segment ("/hosts/1/tags" ->
// "hosts", "/hosts?multi=true" -> "hosts?multi=true"), "_" when there is
// none.
std::string PathKey(std::string_view path);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Default headers set on every request: Accept, Authorization,
  // Cache-Control, Pragma, User-Agent.
  const std::map<std::string, std::string> headers;

  AgentsService agents;
  EventsService events;
  HostsService hosts;

  // Dry-run: every method but exactly "GET" and "HEAD" is answered with
  // "200 OK" without sending or counting anything.
  void SetReadOnly(bool on) { read_only_ = on; }
  bool ReadOnly() const { return read_only_; }

  // The warning hook for response bodies nobody asked for; null for none.
  void SetLog(std::shared_ptr<Logger> log) { log_ = std::move(log); }

  // Replaces the transport NewClient was given (tests put a fake here).
  // REQUIRES: `rt` outlives the client.
  void SetTransport(net::RoundTripper* rt) { transport_ = rt; }

  // Where requests go: "<base URL>/v2<path>".
  const std::string& BaseUrl() const { return base_url_; }

  // The overall limit of one request, kRequestTimeout unless changed; a
  // start-up operation that lets tests see a time-out without waiting a
  // minute.
  void SetRequestTimeout(std::chrono::nanoseconds limit) {
    request_timeout_ = limit;
  }

  // The one request operation. `path` begins with "/" and may hold its own
  // query text; `query` may be null. The JSON of `body` is sent gzip'd;
  // `target` receives the decoded response body, also of an error response.
  Reply MakeRequest(std::string_view method, std::string_view path,
                    const Query* query, const BodyWriter& body,
                    const Decoder& target);

  // The bytes MakeRequest sends for `body`: its JSON, compressed as one
  // gzip member at CompressionLevel(). An encoding or compression error
  // when the body cannot be sent.
  ox::Result<std::string> EncodeBody(const BodyWriter& body) const;

  // This client's counters, never reset.
  Stats GetStats() const EXCLUDES(stats_mu_);

  bool GzipEnabled() const { return kGzipEnabled; }
  int CompressionLevel() const { return kCompressionLevel; }

 private:
  // The request MakeRequest sends: the URL under the API version, the
  // client's headers, the body compressed.
  ox::Result<net::Request> NewRequest(std::string_view method,
                                      std::string_view path, const Query* query,
                                      const BodyWriter& body) const;
  friend std::shared_ptr<Client> NewClient(
      std::string_view token, std::string base_url,
      std::shared_ptr<net::RoundTripper> transport);
  Client(std::string_view token, std::string base_url,
         std::shared_ptr<net::RoundTripper> transport);

  static constexpr bool kGzipEnabled = true;
  static constexpr int kCompressionLevel = -1;  // zlib's default, level 6

  void Count(std::string_view path, uint64_t body_bytes) EXCLUDES(stats_mu_);

  // `headers` and the Content-Type in their canonical form, as every
  // request starts with them.
  const net::Headers request_headers_;
  std::atomic<bool> read_only_{false};
  std::shared_ptr<Logger> log_;
  const std::string base_url_;
  // What NewClient was given; transport_ points at it unless a test
  // replaced it.
  const std::shared_ptr<net::RoundTripper> own_transport_;
  net::RoundTripper* transport_ = nullptr;
  std::chrono::nanoseconds request_timeout_ = kRequestTimeout;

  mutable Mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_ GUARDED_BY(stats_mu_);
  uint64_t request_count_ GUARDED_BY(stats_mu_) = 0;
};

// Creates a client for the API token that sends to `base_url` (the service
// root, kDefaultBaseUrl unless --api-uri says otherwise) through
// `transport`. Never fails; a URL that does not parse fails each request.
// A null transport fails each request until SetTransport gives one.
std::shared_ptr<Client> NewClient(std::string_view token, std::string base_url,
                                  std::shared_ptr<net::RoundTripper> transport);

// The counters of `clients`, summed.
Stats GetStats(std::initializer_list<const Client*> clients);

}  // namespace ox::api
