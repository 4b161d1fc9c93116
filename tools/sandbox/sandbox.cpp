#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>

#include "core/gzip.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "sandbox/page.h"
#include "sandbox/text.h"

namespace ox::sandbox {
namespace {

constexpr std::string_view kControlRoot = "/_sandbox";
// A body declared longer than this is refused (413) and never kept; the
// same bound is put on what a gzip body inflates to.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// cpp-httplib 0.11 reads request bodies only for POST, PUT, PATCH and
// DELETE, reads a body without Content-Length until the connection ends,
// and inflates gzip bodies itself. The agent sends gzip bodies with GET
// too, and we want the bytes as they came. So a pre-routing hook, which
// httplib runs before it reads the body, parks what would mislead it under
// these names, and ToCall puts the request back as it was sent.
constexpr char kParkedMethod[] = "X-Sandbox-Parked-Method";
constexpr char kParkedEncoding[] = "X-Sandbox-Parked-Content-Encoding";
constexpr char kAddedLength[] = "X-Sandbox-Added-Content-Length";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string FirstHeader(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// Names under which httplib adds the connection's addresses to every
// request's headers; no client sent them.
bool IsPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

httplib::Server::HandlerResponse FixUpRequest(const httplib::Request& req) {
  // httplib passes its own, non-const request object here; changing it
  // before the body is read is what keeps the body intact.
  auto& r = const_cast<httplib::Request&>(req);
  for (const char* name : {kParkedMethod, kParkedEncoding, kAddedLength}) {
    r.headers.erase(name);
  }
  if (auto it = r.headers.find("Content-Encoding"); it != r.headers.end()) {
    std::string encoding = it->second;
    r.headers.erase("Content-Encoding");
    r.headers.emplace(kParkedEncoding, std::move(encoding));
  }
  const bool has_length = r.has_header("Content-Length");
  const bool chunked = r.has_header("Transfer-Encoding");
  if (r.method == "GET" &&
      (chunked ||
       (has_length && r.get_header_value("Content-Length") != "0"))) {
    r.headers.emplace(kParkedMethod, r.method);
    r.method = "POST";
  } else if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH" ||
              r.method == "DELETE") &&
             !has_length && !chunked) {
    // A request without either header has no body (RFC 9112 6.3).
    r.headers.emplace("Content-Length", "0");
    r.headers.emplace(kAddedLength, "1");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// The query of the request target. httplib's own params also take in the
// fields of a form-encoded body, which is not what was asked for here.
std::multimap<std::string, std::string> ParseQuery(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  return ParseFormFields(target.substr(q + 1));
}

Call ToCall(const httplib::Request& req) {
  Call call;
  call.method = req.get_header_value(kParkedMethod);
  if (call.method.empty()) call.method = req.method;
  call.path = req.path;
  call.target = req.target;
  call.query = ParseQuery(req.target);
  const bool added_length = req.has_header(kAddedLength);
  for (const auto& [k, v] : req.headers) {
    if (IsPseudoHeader(k) || k == kParkedMethod || k == kAddedLength) continue;
    if (added_length && EqualsIgnoreCase(k, "Content-Length")) continue;
    if (k == kParkedEncoding) {
      call.headers.emplace_back("Content-Encoding", v);
    } else {
      call.headers.emplace_back(k, v);
    }
  }
  return call;
}

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }
  if (a.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }
  return -1;
}

// httplib does not hand handlers their socket. Calls `act` with each
// accepted connection of the server on `local_port` (only the one from
// `remote_port` when that is not 0), found among the process's descriptors
// by their two ports.
template <typename Act>
void ForConnections(int local_port, int remote_port, const Act& act) {
  auto try_fd = [&](int fd) {
    sockaddr_storage self{}, peer{};
    socklen_t self_len = sizeof(self), peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        PortOf(self) != local_port ||
        (remote_port != 0 && PortOf(peer) != remote_port)) {
      return false;
    }
    act(fd);
    return true;
  };
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      int fd = -1;
      const std::string_view name = e->d_name;
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec ==
              std::errc() &&
          fd != dirfd(dir)) {
        fds.push_back(fd);
      }
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
  }
  for (int fd : fds) {
    if (try_fd(fd) && remote_port != 0) return;
  }
}

// Shuts the connections down: the client sees them end without a byte
// more, and httplib's own reply, if any, fails to go out.
void ShutDownConnections(int local_port, int remote_port) {
  ForConnections(local_port, remote_port,
                 [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

// The descriptor of the one connection between the two ports; -1 when
// there is none.
int ConnectionFd(int local_port, int remote_port) {
  int found = -1;
  ForConnections(local_port, remote_port, [&](int fd) { found = fd; });
  return found;
}

// Writes all of `bytes` to `fd`; false when the peer went away.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct ActionName {
  Fault::Action action;
  const char* name;
};
constexpr ActionName kActionNames[] = {
    {Fault::Action::kPass, "pass"},
    {Fault::Action::kRespond, "respond"},
    {Fault::Action::kHang, "hang"},
    {Fault::Action::kRedirect, "redirect"},
    {Fault::Action::kClose, "close"},
    {Fault::Action::kChunkedEmpty, "chunked-empty"},
    {Fault::Action::kRaw, "raw"},
};

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

uint64_t ParseU64(const std::string& s, uint64_t fallback) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

}  // namespace

std::string Call::Header(std::string_view name) const {
  return FirstHeader(headers, name);
}

std::string Call::Param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

std::string RecordedRequest::Header(std::string_view name) const {
  return FirstHeader(headers, name);
}

Json RecordedRequest::BodyJson() const { return ParseJson(body); }

Json RequestToJson(const RecordedRequest& r) {
  Json query = Json::object();
  for (const auto& [k, v] : r.query) query[k] = v;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    // Repeated headers are joined as HTTP allows.
    headers[k] =
        headers.contains(k) ? headers[k].get<std::string>() + ", " + v : v;
  }
  Json j = {{"seq", r.seq},
            {"time", UnixMillis(r.time)},
            {"method", r.method},
            {"path", r.path},
            {"target", r.target},
            {"query", std::move(query)},
            {"headers", std::move(headers)},
            {"body", r.body},
            {"wireBytes", r.wire_bytes},
            {"remotePort", r.remote_port},
            {"fault", r.fault},
            {"status", r.status}};
  if (!r.body_error.empty()) j["bodyError"] = r.body_error;
  return j;
}

Json FaultToJson(const Fault& f) {
  std::string action;
  for (const auto& a : kActionNames) {
    if (a.action == f.action) action = a.name;
  }
  return {{"method", f.method},
          {"path", f.path},
          {"regex", f.regex},
          {"action", action},
          {"status", f.status},
          {"body", f.body},
          {"contentType", f.content_type},
          {"location", f.location},
          {"delayMs", f.delay.count()},
          {"dripMs", f.drip.count()},
          {"times", f.times}};
}

Result<Fault> FaultFromJson(const Json& j) {
  if (!j.is_object()) return Unexpected(Error("fault: not a JSON object"));
  Fault f;
  try {
    if (j.contains("action")) {
      const auto name = j.at("action").get<std::string>();
      auto it = std::ranges::find_if(
          kActionNames, [&](const ActionName& a) { return name == a.name; });
      if (it == std::end(kActionNames)) {
        return Unexpected(Errorf("fault: unknown action {:?}", name));
      }
      f.action = it->action;
    }
    f.method = j.value("method", f.method);
    f.path = j.value("path", f.path);
    f.regex = j.value("regex", f.regex);
    f.status = j.value("status", f.status);
    f.body = j.value("body", f.body);
    f.content_type = j.value("contentType", f.content_type);
    f.location = j.value("location", f.location);
    f.delay = std::chrono::milliseconds(j.value("delayMs", int64_t{0}));
    f.drip = std::chrono::milliseconds(j.value("dripMs", int64_t{0}));
    f.times = j.value("times", f.times);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("fault: {}", e.what()));
  }
  return f;
}

class Sandbox::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}

  // Serves one request on one of httplib's threads.
  void Serve(const httplib::Request& req, httplib::Response& res);

  Result<uint64_t> AddFault(Fault fault) EXCLUDES(mu_);
  // Ends every Sleep in progress; with `clear_faults` also drops the
  // faults.
  void Release(bool clear_faults) EXCLUDES(mu_);
  void Reset() EXCLUDES(mu_);
  std::vector<RecordedRequest> Requests(const RequestFilter& filter) const
      EXCLUDES(mu_);
  // Waits for `count` matching requests; returns the matches at the end.
  std::vector<RecordedRequest> WaitForRequests(
      const RequestFilter& filter, size_t count,
      std::chrono::milliseconds timeout) const EXCLUDES(mu_);
  Json State() const;

  const Options options_;
  std::vector<std::unique_ptr<Module>> modules_;
  Router router_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> port_{0};

  struct ActiveFault {
    uint64_t id;
    Fault fault;
    std::optional<std::regex> re;
  };

  mutable Mutex mu_;
  // Signalled when a request is recorded, hung requests are released or
  // the sandbox stops.
  mutable CondVar changed_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<RecordedRequest> requests_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  std::vector<ActiveFault> faults_ GUARDED_BY(mu_);
  uint64_t next_fault_id_ GUARDED_BY(mu_) = 1;
  uint64_t release_gen_ GUARDED_BY(mu_) = 0;

 private:
  uint64_t Record(const Call& call, size_t wire_bytes, std::string body_error,
                  int remote_port, uint64_t fault) EXCLUDES(mu_);
  void SetOutcome(uint64_t seq, int status) EXCLUDES(mu_);
  std::optional<ActiveFault> TakeFault(const Call& call) EXCLUDES(mu_);
  // The modules' second target for faults to match ("" for none).
  std::string FaultTarget(const Call& call) const;
  // Waits until `deadline` (none: forever). Returns kReleased or kStopping
  // when that came first.
  enum class Wake { kDeadline, kReleased, kStopping };
  Wake Sleep(std::optional<std::chrono::steady_clock::time_point> deadline)
      EXCLUDES(mu_);
  // Writes a kRaw fault's bytes to the request's connection, dripping them
  // when it says so, until done, the peer leaves or the sandbox stops
  // (a release ends only the pauses, not the answer).
  void WriteRaw(const Fault& f, int local_port, int remote_port) EXCLUDES(mu_);
  void Route(Call& call, Reply& reply, bool control);
  void ServeControl(Call& call, Reply& reply);
  static bool Matches(const RecordedRequest& r, const RequestFilter& f);
};

Result<uint64_t> Sandbox::Impl::AddFault(Fault fault) {
  std::optional<std::regex> re;
  if (fault.regex) {
    try {
      re.emplace(fault.path);
    } catch (const std::regex_error& e) {
      return Unexpected(
          Errorf("fault: bad regex {:?}: {}", fault.path, e.what()));
    }
  }
  MutexLock lock(mu_);
  const uint64_t id = next_fault_id_++;
  faults_.push_back({id, std::move(fault), std::move(re)});
  return id;
}

void Sandbox::Impl::Release(bool clear_faults) {
  MutexLock lock(mu_);
  if (clear_faults) faults_.clear();
  ++release_gen_;
  changed_.NotifyAll();
}

void Sandbox::Impl::Reset() {
  {
    MutexLock lock(mu_);
    requests_.clear();
  }
  Release(/*clear_faults=*/true);
  for (const auto& mod : modules_) mod->Reset();
}

std::vector<RecordedRequest> Sandbox::Impl::Requests(
    const RequestFilter& filter) const {
  return WaitForRequests(filter, 0, std::chrono::milliseconds(0));
}

std::vector<RecordedRequest> Sandbox::Impl::WaitForRequests(
    const RequestFilter& filter, size_t count,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<RecordedRequest> out;
  MutexLock lock(mu_);
  for (;;) {
    out.clear();
    for (const auto& r : requests_) {
      if (Matches(r, filter)) out.push_back(r);
    }
    if (out.size() >= count || stopping_ ||
        std::chrono::steady_clock::now() >= deadline) {
      return out;
    }
    changed_.WaitUntil(lock, deadline);
  }
}

Json Sandbox::Impl::State() const {
  Json state = Json::object();
  for (const auto& mod : modules_) state[mod->Name()] = mod->State();
  return state;
}

uint64_t Sandbox::Impl::Record(const Call& call, size_t wire_bytes,
                               std::string body_error, int remote_port,
                               uint64_t fault) {
  RecordedRequest r;
  r.time = std::chrono::system_clock::now();
  r.method = call.method;
  r.path = call.path;
  r.target = call.target;
  r.query = call.query;
  r.headers = call.headers;
  r.body = call.body;
  r.wire_bytes = wire_bytes;
  r.body_error = std::move(body_error);
  r.remote_port = remote_port;
  r.fault = fault;
  MutexLock lock(mu_);
  r.seq = next_seq_++;
  requests_.push_back(std::move(r));
  while (requests_.size() > std::max<size_t>(options_.max_requests, 1)) {
    requests_.pop_front();
  }
  changed_.NotifyAll();
  return requests_.back().seq;
}

void Sandbox::Impl::SetOutcome(uint64_t seq, int status) {
  MutexLock lock(mu_);
  if (requests_.empty() || seq < requests_.front().seq) return;
  const size_t i = seq - requests_.front().seq;
  if (i < requests_.size()) requests_[i].status = status;
}

std::string Sandbox::Impl::FaultTarget(const Call& call) const {
  for (const auto& mod : modules_) {
    if (std::string target = mod->FaultTarget(call); !target.empty()) {
      return target;
    }
  }
  return "";
}

std::optional<Sandbox::Impl::ActiveFault> Sandbox::Impl::TakeFault(
    const Call& call) {
  const std::string second = FaultTarget(call);
  MutexLock lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const Fault& f = it->fault;
    if (!f.method.empty() && f.method != call.method) continue;
    auto hit = [&](const std::string& target) {
      return it->re ? std::regex_match(target, *it->re)
                    : StartsWith(target, f.path);
    };
    if (!hit(call.target) && (second.empty() || !hit(second))) continue;
    ActiveFault taken = *it;
    if (it->fault.times > 0 && --it->fault.times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void Sandbox::Impl::WriteRaw(const Fault& f, int local_port, int remote_port) {
  const int fd = ConnectionFd(local_port, remote_port);
  if (fd < 0) return;
  if (f.drip.count() <= 0) {
    WriteAll(fd, f.body);
    return;
  }
  for (size_t i = 0; i < f.body.size(); ++i) {
    if (!WriteAll(fd, std::string_view(f.body).substr(i, 1)) ||
        Sleep(std::chrono::steady_clock::now() + f.drip) == Wake::kStopping) {
      return;
    }
  }
}

Sandbox::Impl::Wake Sandbox::Impl::Sleep(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(mu_);
  const uint64_t gen = release_gen_;
  for (;;) {
    if (stopping_) return Wake::kStopping;
    if (release_gen_ != gen) return Wake::kReleased;
    if (!deadline) {
      changed_.Wait(lock);
    } else if (!changed_.WaitUntil(lock, *deadline)) {
      if (stopping_) return Wake::kStopping;
      return release_gen_ != gen ? Wake::kReleased : Wake::kDeadline;
    }
  }
}

bool Sandbox::Impl::Matches(const RecordedRequest& r, const RequestFilter& f) {
  return r.seq > f.since && (f.method.empty() || r.method == f.method) &&
         StartsWith(r.path, f.path_prefix);
}

void Sandbox::Impl::Route(Call& call, Reply& reply, bool control) {
  bool path_known = false;
  for (const auto& route : router_.routes()) {
    std::smatch m;
    if (!std::regex_match(call.path, m, route.pattern)) continue;
    // A module's control routes are reachable only as control requests,
    // and its API routes never are.
    if (route.control != control) continue;
    path_known = true;
    if (route.method != call.method) continue;
    call.match.assign(m.begin(), m.end());
    route.handler(call, reply);
    return;
  }
  if (path_known) {
    reply.SetError(405, fmt::format("method {} not allowed for {}", call.method,
                                    call.path));
  } else {
    reply.SetError(
        404, fmt::format("no such resource: {} {}", call.method, call.path));
  }
}

void Sandbox::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  Call call = ToCall(req);
  std::string body_error;
  const std::string encoding = call.Header("Content-Encoding");
  if (encoding.empty() || EqualsIgnoreCase(encoding, "identity")) {
    call.body = req.body;
  } else if (EqualsIgnoreCase(encoding, "gzip")) {
    if (auto plain = Gunzip(req.body, kMaxBodyBytes)) {
      call.body = std::move(*plain);
    } else {
      body_error = plain.error().message();
      call.body = req.body;
    }
  } else {
    body_error = fmt::format("unsupported Content-Encoding {:?}", encoding);
    call.body = req.body;
  }

  Reply reply;
  auto send = [&] {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.body.empty()) {
      res.set_header("Content-Length", "0");
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };

  const bool control = call.path == kControlRoot ||
                       StartsWith(call.path, std::string(kControlRoot) + "/") ||
                       router_.IsPage(call.method, call.path);
  if (control) {
    if (!body_error.empty()) {
      reply.SetError(400, body_error);
    } else {
      ServeControl(call, reply);
    }
    send();
    return;
  }

  // The fault is chosen first so that whoever sees the record also sees
  // which fault it got.
  const auto fault = TakeFault(call);
  const uint64_t fault_id = fault ? fault->id : 0;
  const uint64_t seq =
      Record(call, req.body.size(), body_error, req.remote_port, fault_id);
  auto close = [&] {
    SetOutcome(seq, -1);
    ShutDownConnections(req.local_port, req.remote_port);
  };

  if (fault) {
    const Fault& f = fault->fault;
    // A released delay goes on to the action; a stopping sandbox answers
    // nothing more.
    if (f.delay.count() > 0 &&
        Sleep(std::chrono::steady_clock::now() + f.delay) == Wake::kStopping) {
      close();
      return;
    }
    switch (f.action) {
      case Fault::Action::kPass:
        break;
      case Fault::Action::kRespond:
        reply.status = f.status;
        reply.body = f.body;
        reply.content_type = f.content_type;
        send();
        SetOutcome(seq, reply.status);
        return;
      case Fault::Action::kHang:
        Sleep(std::nullopt);
        close();
        return;
      case Fault::Action::kRedirect:
        reply.status = 301;
        reply.headers.emplace_back("Location", f.location);
        send();
        SetOutcome(seq, reply.status);
        return;
      case Fault::Action::kClose:
        close();
        return;
      case Fault::Action::kChunkedEmpty:
        res.status = 200;
        res.set_chunked_content_provider("application/json",
                                         [](size_t, httplib::DataSink& sink) {
                                           sink.done();
                                           return true;
                                         });
        SetOutcome(seq, 200);
        return;
      case Fault::Action::kRaw:
        WriteRaw(f, req.local_port, req.remote_port);
        close();
        return;
    }
  }

  if (!body_error.empty()) {
    reply.SetError(body_error.starts_with("unsupported") ? 415 : 400,
                   body_error);
  } else {
    Route(call, reply, /*control=*/false);
  }
  send();
  SetOutcome(seq, reply.status);
}

void Sandbox::Impl::ServeControl(Call& call, Reply& reply) {
  // Pages lie outside the control root and go straight to the router.
  const std::string sub = StartsWith(call.path, kControlRoot)
                              ? call.path.substr(kControlRoot.size())
                              : "";
  const std::string& m = call.method;
  if (sub == "/requests" && m == "GET") {
    const RequestFilter filter{.method = call.Param("method"),
                               .path_prefix = call.Param("path"),
                               .since = ParseU64(call.Param("since"), 0)};
    const auto list = WaitForRequests(
        filter, ParseU64(call.Param("count"), 0),
        std::chrono::milliseconds(ParseU64(call.Param("wait_ms"), 0)));
    Json arr = Json::array();
    for (const auto& r : list) arr.push_back(RequestToJson(r));
    reply.SetJson(200, Json{{"requests", std::move(arr)}});
  } else if (sub == "/requests" && m == "DELETE") {
    MutexLock lock(mu_);
    requests_.clear();
  } else if (sub == "/state" && m == "GET") {
    reply.SetJson(200, State());
  } else if (sub == "/reset" && m == "POST") {
    Reset();
  } else if (sub == "/fault" && m == "POST") {
    auto fault = FaultFromJson(ParseJson(call.body));
    Result<uint64_t> id =
        fault ? AddFault(std::move(*fault)) : Unexpected(fault.error());
    if (!id) {
      reply.SetError(400, id.error().message());
      return;
    }
    reply.SetJson(200, Json{{"id", *id}});
  } else if (sub == "/faults" && m == "GET") {
    Json arr = Json::array();
    MutexLock lock(mu_);
    for (const auto& f : faults_) {
      Json j = FaultToJson(f.fault);
      j["id"] = f.id;
      arr.push_back(std::move(j));
    }
    reply.SetJson(200, Json{{"faults", std::move(arr)}});
  } else if (sub == "/faults" && m == "DELETE") {
    Release(/*clear_faults=*/true);
  } else if (sub == "/release" && m == "POST") {
    Release(/*clear_faults=*/false);
  } else {
    Route(call, reply, /*control=*/true);
  }
}

Sandbox::Sandbox(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  auto monitoring =
      std::make_unique<MonitoringService>(impl_->options_.monitoring);
  monitoring_ = monitoring.get();
  impl_->modules_.push_back(std::move(monitoring));
  auto cloud = std::make_unique<CloudService>(impl_->options_.cloud);
  cloud_ = cloud.get();
  impl_->modules_.push_back(std::move(cloud));
  auto aggregator = std::make_unique<AggregatorService>();
  aggregator_ = aggregator.get();
  impl_->modules_.push_back(std::move(aggregator));
  for (const auto& mod : impl_->modules_) mod->Register(impl_->router_);
  AddStatusPage(impl_->router_, *monitoring_, *cloud_, aggregator_);
}

Sandbox::~Sandbox() { Stop(); }

Result<int> Sandbox::Start() {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu_);
    if (im.started_ || im.stopping_) {
      return Unexpected(Error("sandbox: already started"));
    }
    im.started_ = true;
  }
  const size_t threads = std::max(im.options_.threads, 2);
  im.server_.new_task_queue = [threads] {
    return new httplib::ThreadPool(threads);
  };
  im.server_.set_keep_alive_max_count(im.options_.keep_alive_max_count);
  im.server_.set_keep_alive_timeout(im.options_.keep_alive_timeout_sec);
  im.server_.set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm and delayed ACKs add 40 ms to every answer.
  im.server_.set_tcp_nodelay(true);
  im.server_.set_pre_routing_handler(
      [](const httplib::Request& req, httplib::Response&) {
        return FixUpRequest(req);
      });
  auto serve = [&im](const httplib::Request& req, httplib::Response& res) {
    im.Serve(req, res);
  };
  im.server_.Get(".*", serve);
  im.server_.Post(".*", serve);
  im.server_.Put(".*", serve);
  im.server_.Patch(".*", serve);
  im.server_.Delete(".*", serve);
  im.server_.Options(".*", serve);

  // The port is ours alone: the library's default also sets SO_REUSEPORT,
  // with which a second sandbox on the same port would silently share its
  // traffic. SO_REUSEADDR still lets a restart bind past TIME_WAIT.
  im.server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port = im.options_.port;
  if (port == 0) {
    port = im.server_.bind_to_any_port("127.0.0.1");
  } else if (!im.server_.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    return Unexpected(
        Errorf("sandbox: can't listen on 127.0.0.1:{}", im.options_.port));
  }
  im.port_ = port;
  if (auto udp = aggregator_->Start(im.options_.aggregator_port); !udp) {
    return Unexpected(udp.error());
  }
  im.thread_ = std::thread([&im] { im.server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so Stop() must not race
  // ahead of it.
  while (!im.server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void Sandbox::Stop() {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu_);
    im.stopping_ = true;
    im.changed_.NotifyAll();
  }
  if (im.thread_.joinable()) {
    im.server_.stop();
    // httplib waits out the keep-alive time-out of idle connections before
    // its threads end; ending the connections makes Stop prompt.
    ShutDownConnections(im.port_, 0);
    im.thread_.join();
  }
  aggregator_->Stop();
}

int Sandbox::Port() const { return impl_->port_; }

std::string Sandbox::BaseUrl() const {
  return fmt::format("http://127.0.0.1:{}", Port());
}

std::string Sandbox::MonitoringUrl() const { return BaseUrl() + "/v2"; }

int Sandbox::AggregatorPort() const { return aggregator_->Port(); }

std::string Sandbox::AggregatorAddr() const {
  return fmt::format("127.0.0.1:{}", AggregatorPort());
}

std::vector<RecordedRequest> Sandbox::Requests(
    const RequestFilter& filter) const {
  return impl_->Requests(filter);
}

void Sandbox::ClearRequests() {
  MutexLock lock(impl_->mu_);
  impl_->requests_.clear();
}

bool Sandbox::WaitForRequests(const RequestFilter& filter, size_t count,
                              std::chrono::milliseconds timeout) const {
  return impl_->WaitForRequests(filter, count, timeout).size() >= count;
}

size_t Sandbox::ConnectionCount() const {
  std::set<int> ports;
  MutexLock lock(impl_->mu_);
  for (const auto& r : impl_->requests_) ports.insert(r.remote_port);
  return ports.size();
}

Result<uint64_t> Sandbox::AddFault(Fault fault) {
  return impl_->AddFault(std::move(fault));
}

std::vector<std::pair<uint64_t, Fault>> Sandbox::Faults() const {
  std::vector<std::pair<uint64_t, Fault>> out;
  MutexLock lock(impl_->mu_);
  for (const auto& f : impl_->faults_) out.emplace_back(f.id, f.fault);
  return out;
}

void Sandbox::ClearFaults() { impl_->Release(/*clear_faults=*/true); }

void Sandbox::ReleaseHangs() { impl_->Release(/*clear_faults=*/false); }

void Sandbox::Reset() { impl_->Reset(); }

Json Sandbox::State() const { return impl_->State(); }

}  // namespace ox::sandbox
