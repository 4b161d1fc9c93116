#include "api/client.h"

#include <cctype>
#include <utility>
#include <vector>

#include "core/gotext.h"
#include "core/gzip.h"
#include "log/logger.h"
#include "net/url.h"

namespace ox::api {

namespace {

std::map<std::string, std::string> DefaultHeaders(std::string_view token) {
  return {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", fmt::format("Bearer {}", token)},
      {"User-Agent", std::string(kUserAgent)},
  };
}

// The fields every request carries, set as a request would set them one by
// one: the default headers, then the JSON content type.
net::Headers RequestHeaders(
    const std::map<std::string, std::string>& defaults) {
  net::Headers out;
  for (const auto& [name, value] : defaults) net::SetHeader(out, name, value);
  net::SetHeader(out, "Content-Type", "application/json");
  return out;
}

// An HTTP method is a token: visible ASCII without separators.
bool ValidMethod(std::string_view m) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (m.empty()) return false;
  for (char c : m) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || kSeparators.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The operation name of a client error: "Get", "Post", "Delete".
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// Statuses the HTTP client would follow when they carry a Location.
bool IsFollowable(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

// Redirects are refused: the caller gets the redirect response without its
// body and an error in the HTTP client's form, naming the method and the
// Location. False for an answer that is no redirect with a Location.
bool RefuseRedirect(net::Response& resp, std::string_view method, Error& err) {
  if (!IsFollowable(resp.status_code)) return false;
  std::string_view location = net::HeaderValue(resp.headers, "Location");
  if (location.empty()) return false;
  err = Errorf("{} {}: api-client does not follow HTTP redirects", Op(method),
               gotext::Quote(location));
  resp.body.clear();
  return true;
}

// A body nobody asked for is logged by its first 50 bytes, each one that
// is not printable ASCII shown as '.'.
void WarnUnexpectedPayload(Logger& log, std::string_view method,
                           std::string_view path, const std::string& body) {
  std::string prefix = body.substr(0, 50);
  for (char& c : prefix) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  const size_t length = body.size();
  const std::string quoted = gotext::Quote(prefix);
  log.Warnf("{} {} unexpected payload[{}] {}",
            fmt::make_format_args(method, path, length, quoted));
}

ApiResponse ToApiResponse(net::Response&& resp) {
  ApiResponse out;
  out.status_code = resp.status_code;
  out.status = std::move(resp.status);
  out.proto = std::move(resp.proto);
  out.headers = std::move(resp.headers);
  out.content_length = resp.content_length;
  return out;
}

}  // namespace

void LevelledLogger::Warnf(fmt::string_view format, fmt::format_args args) {
  if (log::Level() < log::kWarn) return;
  log::Warnf("{}", fmt::vformat(format, args));
}

std::string BuildQueryString(const Query* query) {
  if (query == nullptr || query->empty()) return "";
  std::string out = "?";
  for (const auto& [k, v] : *query) {
    if (out.size() > 1) out += '&';
    out += net::QueryEscape(k);
    out += '=';
    out += net::QueryEscape(v);
  }
  return out;
}

std::string PathKey(std::string_view path) {
  if (path.size() > 1 && path[0] == '/') {
    std::string_view rest = path.substr(1);
    std::string_view key = rest.substr(0, rest.find('/'));
    if (!key.empty()) return std::string(key);
  }
  return "_";
}

Client::Client(std::string_view token, std::string base_url,
               std::shared_ptr<net::RoundTripper> transport)
    : headers(DefaultHeaders(token)),
      agents(this),
      events(this),
      hosts(this),
      request_headers_(RequestHeaders(headers)),
      base_url_(std::move(base_url)),
      own_transport_(std::move(transport)),
      transport_(own_transport_.get()) {}

std::shared_ptr<Client> NewClient(
    std::string_view token, std::string base_url,
    std::shared_ptr<net::RoundTripper> transport) {
  return std::shared_ptr<Client>(
      new Client(token, std::move(base_url), std::move(transport)));
}

Reply Client::MakeRequest(std::string_view method, std::string_view path,
                          const Query* query, const BodyWriter& body,
                          const Decoder& target) {
  // Dry-run mutes everything that could write, by the exact method text.
  if (read_only_ && method != "GET" && method != "HEAD") {
    ApiResponse ok;
    ok.status_code = 200;
    ok.status = "200 OK";
    return {ok, Error()};
  }

  auto built = NewRequest(method, path, query, body);
  if (!built) return {std::nullopt, built.error()};
  const net::Request& req = *built;
  const uint64_t body_bytes = req.body ? req.body->size() : 0;

  if (transport_ == nullptr) {
    return {std::nullopt, Error("api client has no transport")};
  }
  ox::Result<net::Response> sent = transport_->RoundTrip(req);

  std::optional<net::Response> resp;
  Error err;
  bool body_closed = false;
  if (sent) {
    resp = std::move(*sent);
  } else {
    err = sent.error();
  }
  if (resp && RefuseRedirect(*resp, method, err)) body_closed = true;
  if (!resp && !err) err = Error("HTTP nil response");

  if (!err && resp->status_code > 299) {
    err = Error(fmt::format("HTTP Status Code: {} [sending {} bytes]",
                            resp->status, body_bytes),
                ErrorKind::kGeneric, resp->status_code);
  }

  // Error responses are decoded too: the service explains failures in JSON.
  bool body_read = false;
  if (resp && target && resp->content_length != 0 && method != "HEAD" &&
      !body_closed) {
    body_read = true;
    Error decode_err = target(resp->body);
    // An empty body of unknown length (chunked 200, say) is no failure.
    const bool empty_ok = IsEndOfInput(decode_err) && resp->content_length <= 0;
    if (!err && decode_err && !empty_ok) err = std::move(decode_err);
  }

  Count(path, body_bytes);

  if (resp && !err && !body_read && log_ && !resp->body.empty()) {
    WarnUnexpectedPayload(*log_, method, path, resp->body);
  }

  if (!resp) return {std::nullopt, std::move(err)};
  return {ToApiResponse(std::move(*resp)), std::move(err)};
}

ox::Result<net::Request> Client::NewRequest(std::string_view method,
                                            std::string_view path,
                                            const Query* query,
                                            const BodyWriter& body) const {
  net::Request req;
  if (body) {
    // The whole body is compressed up front so that it goes out with a
    // known length and the counters see the bytes on the wire.
    auto gz = EncodeBody(body);
    if (!gz) return Unexpected(gz.error());
    req.body = std::move(*gz);
  }
  const std::string url = fmt::format("{}/{}{}{}", base_url_, kApiVersion, path,
                                      BuildQueryString(query));
  if (!ValidMethod(method)) {
    return Unexpected(
        Errorf("net/http: invalid method {}", gotext::Quote(method)));
  }
  auto parsed = net::ParseUrl(url);
  if (!parsed) return Unexpected(parsed.error());
  req.method = std::string(method);
  req.url = std::move(*parsed);

  req.headers.reserve(request_headers_.size() + 1);
  req.headers = request_headers_;
  if (req.body) net::SetHeader(req.headers, "Content-Encoding", "gzip");
  req.timeout = request_timeout_;
  return req;
}

ox::Result<std::string> Client::EncodeBody(const BodyWriter& body) const {
  JsonWriter w;
  body(w);
  if (w.Err()) return Unexpected(w.Err());
  // Every read sends the empty object; compressing it afresh would set up
  // and zero zlib's few hundred KiB of state each time for 22 bytes.
  if (w.Text() == "{}") {
    static const ox::Result<std::string> kEmptyObject =
        Gzip("{}", kCompressionLevel);
    return kEmptyObject;
  }
  return Gzip(w.Text(), kCompressionLevel);
}

void Client::Count(std::string_view path, uint64_t body_bytes) {
  MutexLock lock(stats_mu_);
  ++request_count_;
  if (body_bytes != 0) bytes_sent_[PathKey(path)] += body_bytes;
}

Stats Client::GetStats() const {
  MutexLock lock(stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_by_key = bytes_sent_;
  for (const auto& [k, n] : bytes_sent_) s.bytes += n;
  return s;
}

Stats GetStats(std::initializer_list<const Client*> clients) {
  Stats sum;
  for (const Client* c : clients) {
    Stats s = c->GetStats();
    sum.requests += s.requests;
    sum.bytes += s.bytes;
    for (const auto& [k, n] : s.bytes_by_key) sum.bytes_by_key[k] += n;
  }
  return sum;
}

}  // namespace ox::api
