#include "sandbox/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/gzip.h"
#include "core/strings.h"
#include "sandbox/connections.h"
#include "sandbox/http_adapter.h"
#include "sandbox/text.h"

namespace ox::sandbox {
namespace {

// A body declared longer than this is refused (413) and never kept; the
// same bound is put on what a gzip body inflates to.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// Sets the call's body from the bytes sent, inflated when its
// Content-Encoding says gzip. Returns why the body cannot be read ("" when
// it can); the bytes are then kept as they came.
std::string DecodeBody(const std::string& sent, Call& call) {
  const std::string encoding = call.Header("Content-Encoding");
  if (encoding.empty() || EqualsIgnoreCase(encoding, "identity")) {
    call.body = sent;
    return "";
  }
  if (!EqualsIgnoreCase(encoding, "gzip")) {
    call.body = sent;
    return fmt::format("unsupported Content-Encoding {:?}", encoding);
  }
  auto plain = Gunzip(sent, kMaxBodyBytes);
  if (!plain) {
    call.body = sent;
    return plain.error().message();
  }
  call.body = std::move(*plain);
  return "";
}

}  // namespace

std::string Call::Header(std::string_view name) const {
  return FirstHeader(headers, name);
}

std::string Call::Param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

Json Sandbox::Impl::State() const {
  Json state = Json::object();
  for (const auto& mod : modules_) state[mod->Name()] = mod->State();
  return state;
}

void Sandbox::Impl::Reset() {
  log_.Clear();
  faults_.Release(/*clear_faults=*/true);
  for (const auto& mod : modules_) mod->Reset();
}

std::string Sandbox::Impl::FaultTarget(const Call& call) const {
  for (const auto& mod : modules_) {
    if (std::string target = mod->FaultTarget(call); !target.empty()) {
      return target;
    }
  }
  return "";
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
  const std::string body_error = DecodeBody(req.body, call);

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
                       call.path.starts_with(std::string(kControlRoot) + "/") ||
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
  const auto fault = faults_.Take(call, FaultTarget(call));
  const uint64_t fault_id = fault ? fault->id : 0;
  const uint64_t seq =
      log_.Record(call, req.body.size(), body_error, req.remote_port, fault_id);
  auto close = [&] {
    log_.SetOutcome(seq, -1);
    ShutDownConnections(req.local_port, req.remote_port);
  };

  if (fault) {
    const Fault& f = fault->fault;
    // A released delay goes on to the action; a stopping sandbox answers
    // nothing more.
    if (f.delay.count() > 0 &&
        faults_.Sleep(std::chrono::steady_clock::now() + f.delay) ==
            FaultEngine::Wake::kStopping) {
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
        log_.SetOutcome(seq, reply.status);
        return;
      case Fault::Action::kHang:
        faults_.Sleep(std::nullopt);
        close();
        return;
      case Fault::Action::kRedirect:
        reply.status = 301;
        reply.headers.emplace_back("Location", f.location);
        send();
        log_.SetOutcome(seq, reply.status);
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
        log_.SetOutcome(seq, 200);
        return;
      case Fault::Action::kRaw:
        faults_.WriteRaw(f, ConnectionFd(req.local_port, req.remote_port));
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
  log_.SetOutcome(seq, reply.status);
}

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
  }
  im.log_.Stop();
  im.faults_.Stop();
  if (im.thread_.joinable()) {
    im.server_.stop();
    // httplib waits out the keep-alive time-out of idle connections before
    // its threads end; ending the connections makes Stop prompt.
    ShutDownConnections(im.port_, 0);
    im.thread_.join();
  }
  aggregator_->Stop();
}

}  // namespace ox::sandbox
