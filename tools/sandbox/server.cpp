#include "sandbox/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/gzip.h"
#include "core/strings.h"
#include "sandbox/text.h"

namespace ox::sandbox {
namespace {

// A body declared longer than this is refused (413) and never kept; the
// same bound is put on what a gzip body inflates to.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// A request begun but not sent on within this long ends its connection.
constexpr std::chrono::seconds kReadTimeout{5};

// The query part of a request target ("" when none).
std::string_view QueryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? "" : target.substr(q + 1);
}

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
    return plain.error().Message();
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
  for (const auto& route : router_.Routes()) {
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

loopback_http::Next Sandbox::Impl::Serve(const loopback_http::Request& req,
                                         loopback_http::Connection& conn) {
  using loopback_http::Next;
  Call call;
  call.method = req.method;
  call.path = req.Path();
  call.target = req.target;
  call.query = ParseFormFields(QueryOf(req.target));
  call.headers = req.headers;
  const std::string body_error = DecodeBody(req.body, call);

  Reply reply;
  auto send = [&] {
    conn.Write(loopback_http::FormatResponse(
        {.status = reply.status,
         .headers = reply.headers,
         .body = reply.body,
         .content_type = reply.body.empty() ? "" : reply.content_type},
        req.last));
    return Next::kKeepAlive;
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
    return send();
  }

  // The fault is chosen first so that whoever sees the record also sees
  // which fault it got.
  const auto fault = faults_.Take(call, FaultTarget(call));
  const uint64_t fault_id = fault ? fault->id : 0;
  const uint64_t seq = log_.Record(call, req.body.size(), body_error,
                                   conn.RemotePort(), fault_id);
  auto close = [&] {
    log_.SetOutcome(seq, -1);
    return Next::kClose;
  };
  // The outcome is recorded before the answer leaves: a client that has
  // read the answer must find it on the record.
  auto answer = [&] {
    log_.SetOutcome(seq, reply.status);
    return send();
  };

  if (fault) {
    const Fault& f = fault->fault;
    // A released delay goes on to the action; a stopping sandbox answers
    // nothing more.
    if (f.delay.count() > 0 &&
        faults_.Sleep(std::chrono::steady_clock::now() + f.delay) ==
            FaultEngine::Wake::kStopping) {
      return close();
    }
    switch (f.action) {
      case Fault::Action::kPass:
        break;
      case Fault::Action::kRespond:
        reply.status = f.status;
        reply.body = f.body;
        reply.content_type = f.content_type;
        return answer();
      case Fault::Action::kHang:
        faults_.Sleep(std::nullopt);
        return close();
      case Fault::Action::kRedirect:
        reply.status = 301;
        reply.headers.emplace_back("Location", f.location);
        return answer();
      case Fault::Action::kClose:
        return close();
      case Fault::Action::kChunkedEmpty:
        log_.SetOutcome(seq, 200);
        conn.Write(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n{}\r\n0\r\n\r\n",
                        req.last ? "Connection: close\r\n" : ""));
        return Next::kKeepAlive;
      case Fault::Action::kRaw:
        faults_.WriteRaw(f, conn);
        return close();
    }
  }

  if (!body_error.empty()) {
    reply.SetError(body_error.starts_with("unsupported") ? 415 : 400,
                   body_error);
  } else {
    Route(call, reply, /*control=*/false);
  }
  return answer();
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
  const Options& o = im.options_;
  im.server_ = std::make_unique<loopback_http::Server>(
      loopback_http::Server::Options{
          .port = o.port,
          .max_connections = static_cast<size_t>(std::max(o.threads, 2)),
          .max_body_bytes = kMaxBodyBytes,
          .max_requests_per_connection = o.keep_alive_max_count,
          .idle_timeout = std::chrono::seconds(o.keep_alive_timeout_sec),
          .read_timeout = kReadTimeout},
      [&im](const loopback_http::Request& req,
            loopback_http::Connection& conn) { return im.Serve(req, conn); });
  auto port = im.server_->Start();
  if (!port) {
    return Unexpected(Errorf("sandbox: can't listen on 127.0.0.1:{}", o.port));
  }
  im.port_ = *port;
  if (auto udp = aggregator_->Start(o.aggregator_port); !udp) {
    return Unexpected(udp.error());
  }
  return *port;
}

void Sandbox::Stop() {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu_);
    im.stopping_ = true;
  }
  im.log_.Stop();
  im.faults_.Stop();
  if (im.server_) im.server_->Stop();
  aggregator_->Stop();
}

}  // namespace ox::sandbox
