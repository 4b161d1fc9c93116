#include "net/transport.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cctype>
#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/clock.h"
#include "core/gotext.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "log/logger.h"
#include "net/conn_pool.h"
#include "net/dial.h"
#include "net/socks5.h"
#include "net/tls.h"

namespace ox::net {

using std::chrono::steady_clock;

namespace http = boost::beast::http;

namespace {

// A response body beyond this is refused rather than held in memory.
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
// Response headers may be large (cookies, signatures) but stay bounded.
constexpr uint32_t kHeaderLimit = uint32_t{1} << 20;
// Request bytes gathered before a write, so that a small request leaves in
// one segment.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Go's url.Error operation: "Post", "Get".
std::string MethodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// The bytes of an HTTP token (RFC 9110 tchar): ASCII letters and digits
// and "!#$%&'*+-.^_`|~", whatever the process's locale. Every header name
// of every request is checked, several times over, so it is a table.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// The bytes a field value may not hold: control characters except
// horizontal tab, since a CR or LF would let a value start a header (or a
// request) of its own. A table, as every byte of every value is checked.
constexpr std::array<bool, 256> kControlBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7f] = true;
  return t;
}();

bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    return kControlBytes[static_cast<unsigned char>(c)];
  });
}

bool ValidHost(std::string_view h) {
  return std::none_of(h.begin(), h.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#';
  });
}

// What the request may not carry before anything is dialled: a scheme other
// than http(s), no or a broken host, a method or header that would break
// the request line or the head.
Error CheckRequest(const Request& req) {
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return Errorf("unsupported protocol scheme {}",
                  gotext::Quote(req.url.scheme));
  }
  if (req.url.host.empty()) return Error("http: no Host in request URL");
  if (!ValidHost(req.url.host)) return Error("http: invalid Host header");
  if (!ValidToken(req.method)) {
    return Errorf("net/http: invalid method {}", gotext::Quote(req.method));
  }
  for (const auto& h : req.headers) {
    if (!ValidToken(h.name)) {
      return Errorf("net/http: invalid header field name {}",
                    gotext::Quote(h.name));
    }
    if (!ValidFieldValue(h.value)) {
      return Errorf("net/http: invalid header field value for {}",
                    gotext::Quote(h.name));
    }
  }
  return Error();
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Names a proxy that cannot be reached as a stock client does
// ("proxyconnect tcp: dial tcp ...: connection refused"), here for a SOCKS5
// proxy of the proxy choice (HTTPS_PROXY=socks5://...). The SOCKS5
// exchange's own errors stay as they are, and so do the errors of a SOCKS5
// dialer the transport is given.
class ProxyConnectDialer : public Dialer {
 public:
  explicit ProxyConnectDialer(std::shared_ptr<Dialer> inner)
      : inner_(std::move(inner)) {}
  Result<ConnPtr> Dial(std::string_view network, std::string_view address,
                       Deadline deadline) override {
    auto conn = inner_->Dial(network, address, deadline);
    if (!conn) return Unexpected(conn.error().Wrap("proxyconnect tcp"));
    return conn;
  }
  using Dialer::Dial;

 private:
  const std::shared_ptr<Dialer> inner_;
};

// "Basic <base64 user:password>" from a proxy URL's user information, ""
// when it has none.
std::string ProxyAuthorization(const Url& proxy) {
  if (!proxy.user) return {};
  return "Basic " + Base64(*proxy.user + ":" + proxy.password.value_or(""));
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// A proxy that the transport reaches with SOCKS5 rather than HTTP.
bool IsSocks(const Url& proxy) {
  return proxy.scheme == "socks5" || proxy.scheme == "socks5h";
}

// host:port with the scheme's port when the URL names none.
std::string CanonicalAddr(const Url& u) {
  std::string port = u.Port();
  if (port.empty()) port = DefaultPort(u.scheme);
  return JoinHostPort(u.Hostname(), port);
}

// A response body read into a string by appending. Beast's own string body
// grows the string first and then copies into it, zeroing every byte it
// is about to overwrite. ReadMessage may also read body bytes straight onto
// the end of the string (`in_place` of them, not yet given to the parser):
// handed to the parser next, they are already where they belong and are
// not copied again. The member names (value_type, size, reader, init, put,
// finish) are the ones Beast's body concept looks up, so they keep its
// spelling. The length given to init was already held to the parser's body
// limit, so the reserve is bounded.
// NOLINTBEGIN(readability-identifier-naming)
struct AppendStringBody {
  struct value_type {
    std::string bytes;
    size_t in_place = 0;  // trailing bytes of `bytes` the parser has not had
  };

  static uint64_t size(const value_type& body) { return body.bytes.size(); }

  class reader {
   public:
    template <bool kIsRequest, class Fields>
    reader(http::header<kIsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length,
              boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.bytes.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.bytes.reserve(static_cast<size_t>(*length));
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers,
               boost::system::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        const char* next_in_place =
            body_.bytes.data() + body_.bytes.size() - body_.in_place;
        if (b.size() <= body_.in_place && b.data() == next_in_place) {
          body_.in_place -= b.size();
          n += b.size();
          continue;
        }
        if (b.size() > body_.bytes.max_size() - body_.bytes.size()) {
          ec = http::error::buffer_overflow;
          return n;
        }
        body_.bytes.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
// NOLINTEND(readability-identifier-naming)

// Bytes read from a connection and not yet taken by a parser. A response
// is parsed from the front; whatever follows a complete response is junk,
// since requests are never pipelined.
struct ReadBuffer {
  std::string data;
  bool got_any = false;  // a byte of the response has arrived
};

enum class ReadFail { kNone, kTimeout, kIo, kParse, kEof };

struct ReadOutcome {
  ReadFail fail = ReadFail::kNone;
  Error err;
};

// The reason phrase of the status line at the front of `header` (in the
// strict form: "HTTP/1.1 404 Not Found\r\n", "HTTP/1.1 404 \r\n").
std::string SentReason(std::string_view header) {
  const std::string_view line = header.substr(0, header.find("\r\n"));
  const size_t code = line.find(' ');
  if (code == std::string_view::npos) return {};
  const size_t reason = line.find(' ', code + 1);
  if (reason == std::string_view::npos) return {};
  return std::string(line.substr(reason + 1));
}

// Rewrites the header block at the front of `data` into the strict form
// the parser takes, accepting what common HTTP stacks accept: bare LF line
// ends, a status line without a reason phrase ("HTTP/1.1 200"), and
// Content-Length beside chunked Transfer-Encoding (chunked wins, RFC 9112
// section 6.3). False while the block is not complete.
//
// `*scanned` is how much of `data` earlier calls found without the end of
// the block; the search resumes there, so a peer trickling its header a
// byte at a time costs no rescan of what already arrived.
bool NormalizeHeader(std::string& data, size_t* scanned) {
  size_t end = std::string::npos;
  // Two bytes back: a line end may straddle the old and the new data.
  const size_t from = *scanned > 2 ? *scanned - 2 : 0;
  for (size_t i = data.find('\n', from); i != std::string::npos;
       i = data.find('\n', i + 1)) {
    size_t j = i + 1;
    if (j < data.size() && data[j] == '\r') ++j;
    if (j < data.size() && data[j] == '\n') {
      end = j + 1;
      break;
    }
  }
  if (end == std::string::npos) {
    *scanned = data.size();
    return false;
  }

  auto named = [&](std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           EqualsIgnoreCase(line.substr(0, name.size()), name);
  };
  auto for_each_line = [&](auto fn) {
    std::string_view block(data.data(), end);
    for (size_t i = 0; !block.empty(); ++i) {
      const size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) fn(i, line);
      block.remove_prefix(nl + 1);
    }
  };

  // Most answers are strict already and are left as they are.
  bool bare_lf = false, no_reason = false, chunked = false, length = false;
  for (size_t i = data.find('\n'); i < end; i = data.find('\n', i + 1)) {
    bare_lf = bare_lf || i == 0 || data[i - 1] != '\r';
  }
  for_each_line([&](size_t i, std::string_view line) {
    // "HTTP/1.1 200": the parser wants the blank before an empty reason.
    if (i == 0) no_reason = line.size() == 12 && line.starts_with("HTTP/");
    length = length || named(line, "content-length");
    if (named(line, "transfer-encoding")) {
      std::string_view v = line.substr(line.find(':') + 1);
      constexpr std::string_view kChunked = "chunked";
      chunked = chunked || std::search(v.begin(), v.end(), kChunked.begin(),
                                       kChunked.end(), [&](char a, char b) {
                                         return AsciiToLower(a) == b;
                                       }) != v.end();
    }
  });
  if (!bare_lf && !no_reason && !(chunked && length)) return true;

  std::string out;
  out.reserve(end + 8);
  for_each_line([&](size_t i, std::string_view line) {
    if (chunked && named(line, "content-length")) return;
    out.append(line);
    if (i == 0 && no_reason) out += ' ';
    out += "\r\n";
  });
  out += "\r\n";
  data.replace(0, end, out);
  return true;
}

// The error of a parser that refused what it was given.
ReadOutcome ParseFailure(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) {
    return {ReadFail::kParse,
            Errorf("net/http: response body larger than {} bytes", kBodyLimit)};
  }
  if (ec == http::error::header_limit) {
    return {ReadFail::kParse,
            Errorf("net/http: server response headers exceeded {} bytes",
                   kHeaderLimit)};
  }
  return {ReadFail::kParse,
          Errorf("net/http: HTTP/1.x transport connection broken: "
                 "malformed HTTP response: {}",
                 ec.message())};
}

using ResponseParser = http::response_parser<AppendStringBody>;

// How much of a body is still to come when it can be read straight onto
// the body's end: the header is through (and the parser eager), the body
// has a declared length, which the parser held to its limit, and no bytes
// wait in `buf`. None otherwise.
std::optional<size_t> InPlaceLength(const ResponseParser& parser,
                                    const ReadBuffer& buf) {
  if (!buf.data.empty() || !parser.is_header_done() || parser.is_done() ||
      !parser.eager() || parser.chunked() || !parser.content_length()) {
    return std::nullopt;
  }
  const boost::optional<uint64_t> left = parser.content_length_remaining();
  if (!left || *left == 0 || *left > kBodyLimit) return std::nullopt;
  return static_cast<size_t>(*left);
}

// Feeds `parser` from `buf` and `conn` until it holds a whole message.
// Reads wait until `header_deadline` before the header is complete and
// until `body_deadline` after. `*reason` gets the status line's reason
// phrase as the peer sent it, "" for none: the parser's reason() gives the
// standard phrase of the code instead, which the peer never sent.
template <class Parser>
ReadOutcome ReadMessage(Conn& conn, ReadBuffer& buf, Parser& parser,
                        Deadline header_deadline, Deadline body_deadline,
                        std::string* reason) {
  bool normalized = false;
  size_t scanned = 0;  // header bytes searched for its end so far
  for (;;) {
    // The header goes to the parser only once it is complete and in the
    // strict form (or too large, which the parser then reports).
    if (!normalized && !buf.data.empty()) {
      normalized = NormalizeHeader(buf.data, &scanned) ||
                   buf.data.size() >= kHeaderLimit;
      if (normalized) *reason = SentReason(buf.data);
    }
    if (normalized && !buf.data.empty()) {
      boost::system::error_code ec;
      size_t used = parser.put(
          boost::asio::const_buffer(buf.data.data(), buf.data.size()), ec);
      buf.data.erase(0, used);
      if (ec && ec != http::error::need_more) return ParseFailure(ec);
      if (parser.is_done()) return {};
      // The header is read on its own first, so that a declared length over
      // the limit is refused before the body is set up: in eager mode the
      // parser would go straight on and reserve whatever was declared.
      if (parser.is_header_done() && !parser.eager()) parser.eager(true);
      if (used > 0 && !buf.data.empty()) continue;
    }
    Deadline d = parser.is_header_done() ? body_deadline : header_deadline;
    Result<size_t> n = 0;
    // The rest of a body of declared length is read straight onto the
    // body's end, and the parser then finds its bytes in place; anything
    // else is read behind the bytes held, which the parser copies out.
    std::optional<size_t> in_place;
    if constexpr (std::is_same_v<Parser, ResponseParser>) {
      in_place = InPlaceLength(parser, buf);
    }
    if (in_place) {
      if constexpr (std::is_same_v<Parser, ResponseParser>) {
        std::string& bytes = parser.get().body().bytes;
        const size_t want = *in_place;
        const size_t held = bytes.size();
        bytes.reserve(held + want);  // the declared length
        bytes.resize_and_overwrite(held + want, [&](char* p, size_t) {
          n = conn.Read(p + held, want, d);
          return held + (n ? std::min(*n, want) : 0);
        });
      }
    } else {
      const size_t held = buf.data.size();
      buf.data.resize_and_overwrite(held + kReadChunk, [&](char* p, size_t) {
        n = conn.Read(p + held, kReadChunk, d);
        return held + (n ? std::min(*n, kReadChunk) : 0);
      });
    }
    if (!n) {
      return {n.error().Kind() == ErrorKind::kTimeout ? ReadFail::kTimeout
                                                      : ReadFail::kIo,
              n.error()};
    }
    if (*n == 0) {
      if (!buf.got_any) return {ReadFail::kEof, Error("EOF")};
      boost::system::error_code ec;
      if (buf.data.empty()) parser.put_eof(ec);
      if (buf.data.empty() && !ec && parser.is_done()) return {};
      return {ReadFail::kEof, Error("unexpected EOF")};
    }
    buf.got_any = true;
    if constexpr (std::is_same_v<Parser, ResponseParser>) {
      if (in_place) {
        AppendStringBody::value_type& body = parser.get().body();
        const size_t got = std::min(*n, *in_place);
        const size_t from = body.bytes.size() - got;
        body.in_place = got;
        boost::system::error_code ec;
        const size_t used = parser.put(
            boost::asio::const_buffer(body.bytes.data() + from, got), ec);
        // The parser takes up to its declared length, which is all that was
        // read; bytes it left would wait in `buf` as any others.
        if (used < got) {
          buf.data.assign(body.bytes, from + used);
          body.bytes.resize(from + used);
        }
        body.in_place = 0;
        if (ec && ec != http::error::need_more) return ParseFailure(ec);
        if (parser.is_done()) return {};
      }
    }
  }
}

// Writes a serialized message in chunks. `first_failed` tells whether the
// very first write failed, in which case nothing of the message left.
template <class Serializer>
Error WriteMessage(Conn& conn, Serializer& sr, Deadline deadline,
                   bool* first_failed) {
  std::string out;
  bool first = true;
  auto flush = [&]() -> Error {
    Error err = conn.Write(out, deadline);
    if (err && first) *first_failed = true;
    first = false;
    out.clear();
    return err;
  };
  boost::system::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t total = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      sr.consume(total);
    });
    if (ec) return Errorf("net/http: can't write request: {}", ec.message());
    if (out.size() >= kWriteChunk) OX_RETURN_IF_ERROR(flush());
  }
  if (!out.empty()) OX_RETURN_IF_ERROR(flush());
  return {};
}

// The request's overall limit ran out. Kind kCanceled inside the
// transport, so that RoundTrip knows to log the cancellation; RoundTrip
// hands it to the caller as a time-out.
Error CanceledError(bool awaiting_headers) {
  return Error(awaiting_headers
                   ? "net/http: request canceled (client timeout exceeded "
                     "while awaiting headers)"
                   : "net/http: request canceled (client timeout exceeded "
                     "while reading body)",
               ErrorKind::kCanceled);
}

bool IsCanceled(const Error& err) { return err.Kind() == ErrorKind::kCanceled; }

// How one attempt on one connection ended.
struct Exchange {
  Result<Response> result = Unexpected(Error("no exchange"));
  bool reusable = false;  // the connection may carry another request
  bool nothing_written = false;
  bool got_response = false;  // a byte of the response arrived
};

}  // namespace

namespace {

// Appends the canonical form of `name` to `out`, without a string of its
// own: the request head is built in one buffer.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name) {
  // Names with bytes outside a token are left as they are, as Go does.
  if (!ValidToken(name)) {
    out.append(name);
    return;
  }
  // Appended whole, then cased in place: a byte at a time through += costs
  // a capacity check per byte.
  const size_t start = out.size();
  out.append(name);
  bool upper = true;
  for (size_t i = start; i < out.size(); ++i) {
    char& c = out[i];
    c = upper ? AsciiToUpper(c) : AsciiToLower(c);
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendCanonicalHeaderKey(out, name);
  return out;
}

std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& f : h) {
    if (EqualsIgnoreCase(f.name, name)) {
      return f.value;
    }
  }
  return {};
}

void SetHeader(Headers& h, std::string_view name, std::string value) {
  // Two names have one canonical form when both are tokens equal but for
  // case, or both are not and are equal; compared so, without making the
  // forms.
  const bool token = ValidToken(name);
  std::erase_if(h, [&](const Header& f) {
    if (ValidToken(f.name) != token) return false;
    return token ? EqualsIgnoreCase(f.name, name) : f.name == name;
  });
  h.push_back({CanonicalHeaderKey(name), std::move(value)});
}

struct Transport::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        pool(opts.idle_conn_timeout, opts.clock ? *opts.clock : Clock::Real()) {
  }

  Result<Response> RoundTrip(const Request& req);
  // The proxy the proxy choice gives for `url` (none: direct), refused when
  // its scheme is one no dialer speaks.
  Result<std::optional<Url>> ProxyFor(const Url& url) const;
  // Connect, Tunnel, Handshake and Send fail with an error of kind
  // kCanceled (CanceledError) when the request's overall limit ran out.
  Result<ConnPtr> Connect(const Request& req, const std::optional<Url>& proxy,
                          const std::string& addr, Deadline overall);
  Result<ConnPtr> Tunnel(ConnPtr conn, const Url& proxy,
                         const std::string& addr, Deadline deadline,
                         Deadline overall);
  Result<ConnPtr> Handshake(ConnPtr conn, const std::string& host,
                            Deadline overall);
  Exchange Send(Conn& conn, const Request& req, const std::optional<Url>& proxy,
                Deadline overall);

  // The TLS configuration, built at the first https connection (loading
  // trust anchors costs milliseconds that a plain-HTTP process never needs)
  // and then kept; an error here fails every https request with its text.
  const Result<std::shared_ptr<const TlsContext>>& Tls();

  const Options opts;
  std::once_flag tls_once;
  std::optional<Result<std::shared_ptr<const TlsContext>>> tls;
  ConnPool pool;
  std::atomic<uint64_t> opened{0};
};

const Result<std::shared_ptr<const TlsContext>>& Transport::Impl::Tls() {
  std::call_once(tls_once, [this] {
    tls.emplace(TlsContext::Create({.skip_verify = opts.skip_verify,
                                    .embedded_roots = opts.embedded_roots,
                                    .extra_ca_file = {}}));
  });
  return *tls;
}

Result<ConnPtr> Transport::Impl::Handshake(ConnPtr conn,
                                           const std::string& host,
                                           Deadline overall) {
  const auto& ctx = Tls();
  if (!ctx) return Unexpected(ctx.error());
  Deadline limit = steady_clock::now() + opts.tls_handshake_timeout;
  auto secured =
      TlsClient(std::move(conn), *ctx, host, Earliest(limit, overall));
  if (!secured && secured.error().Kind() == ErrorKind::kTimeout &&
      Passed(overall)) {
    return Unexpected(CanceledError(true));
  }
  return secured;
}

Result<ConnPtr> Transport::Impl::Tunnel(ConnPtr conn, const Url& proxy,
                                        const std::string& addr,
                                        Deadline deadline, Deadline overall) {
  http::request<http::empty_body> connect(http::verb::connect, addr, 11);
  connect.set(http::field::host, addr);
  if (auto auth = ProxyAuthorization(proxy); !auth.empty()) {
    connect.set(http::field::proxy_authorization, auth);
  }
  http::request_serializer<http::empty_body> sr(connect);
  bool first_failed = false;
  Deadline write_deadline = Earliest(deadline, overall);
  if (Error err = WriteMessage(*conn, sr, write_deadline, &first_failed)) {
    return Unexpected(Passed(overall) ? CanceledError(true) : err);
  }
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.skip(true);  // the answer to CONNECT has no body
  ReadBuffer buf;
  Deadline read_deadline = Earliest(deadline, overall);
  std::string reason;
  auto out =
      ReadMessage(*conn, buf, parser, read_deadline, read_deadline, &reason);
  if (out.fail != ReadFail::kNone) {
    if (out.fail == ReadFail::kTimeout && Passed(overall)) {
      return Unexpected(CanceledError(true));
    }
    return Unexpected(out.err);
  }
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    return Unexpected(Error(reason.empty() ? "unknown status code" : reason));
  }
  if (!buf.data.empty()) {
    return Unexpected(Error("proxy: unexpected bytes after CONNECT response"));
  }
  return conn;
}

Result<ConnPtr> Transport::Impl::Connect(const Request& req,
                                         const std::optional<Url>& proxy,
                                         const std::string& addr,
                                         Deadline overall) {
  std::string dial_addr = proxy ? CanonicalAddr(*proxy) : addr;
  Result<ConnPtr> conn = nullptr;
  if (proxy && IsSocks(*proxy)) {
    // The SOCKS5 proxy carries the connection to the target itself; from
    // here on it looks direct.
    Url socks_url = *proxy;
    socks_url.scheme = "socks5";
    std::shared_ptr<Dialer> forward =
        opts.dialer
            ? opts.dialer
            : std::make_shared<TimeoutCapableDialer>(opts.connect_timeout);
    auto socks = FromURL(
        socks_url, std::make_shared<ProxyConnectDialer>(std::move(forward)));
    if (!socks) return Unexpected(socks.error().Wrap("proxyconnect tcp"));
    conn = (*socks)->Dial("tcp", addr, overall);
  } else if (opts.dialer) {
    conn = opts.dialer->Dial("tcp", dial_addr, overall);
  } else {
    // The request's own limit cuts a direct connect short.
    DialContext ctx{.deadline = overall};
    conn = Dial(&ctx, "tcp", dial_addr, opts.connect_timeout, opts.rw_timeout);
  }
  if (!conn) {
    if (Passed(overall)) return Unexpected(CanceledError(true));
    if (proxy && !IsSocks(*proxy)) {
      return Unexpected(conn.error().Wrap("proxyconnect tcp"));
    }
    return conn;
  }
  opened.fetch_add(1, std::memory_order_relaxed);
  ConnPtr c = std::move(*conn);
  if (proxy && IsSocks(*proxy)) {
    if (req.url.scheme != "https") return c;
    return Handshake(std::move(c), req.url.Hostname(), overall);
  }
  if (proxy && proxy->scheme == "https") {
    auto secured = Handshake(std::move(c), proxy->Hostname(), overall);
    if (!secured) {
      return Unexpected(IsCanceled(secured.error())
                            ? secured.error()
                            : secured.error().Wrap("proxyconnect tcp"));
    }
    c = std::move(*secured);
  }
  if (req.url.scheme != "https") return c;
  if (proxy) {
    auto tunnel =
        Tunnel(std::move(c), *proxy, addr,
               steady_clock::now() + opts.response_header_timeout, overall);
    if (!tunnel) return tunnel;
    c = std::move(*tunnel);
  }
  return Handshake(std::move(c), req.url.Hostname(), overall);
}

namespace {

// The head is written by hand into one buffer with the body behind it
// (one allocation per request; a header table would make one per field),
// fields in the request's order after Host, framing last.
// `proxy` is the HTTP proxy an http target is asked for through (its
// credentials go in Proxy-Authorization), else null; `close_asked` tells
// whether the caller asked for the connection to close.
std::string RequestBytes(const Request& req, std::string_view target,
                         const Url* proxy, bool* close_asked) {
  std::string_view body;
  if (req.body) body = *req.body;
  size_t size = req.method.size() + target.size() + req.url.host.size() + 64;
  for (const auto& h : req.headers) size += h.name.size() + h.value.size() + 4;
  std::string out;
  out.reserve(size + body.size());
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  out.append(req.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  field("Host", req.url.host);
  for (const auto& h : req.headers) {
    // The transport owns the framing and the Host line. The names were
    // checked as tokens, so a case-blind match is their canonical one.
    if (EqualsIgnoreCase(h.name, "Host") ||
        EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(h.name, "Connection") &&
        EqualsIgnoreCase(h.value, "close")) {
      *close_asked = true;
    }
    AppendCanonicalHeaderKey(out, h.name);
    out.append(": ").append(h.value).append("\r\n");
  }
  if (proxy && HeaderValue(req.headers, "Proxy-Authorization").empty()) {
    if (auto auth = ProxyAuthorization(*proxy); !auth.empty()) {
      field("Proxy-Authorization", auth);
    }
  }
  if (req.body) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body.size());
    field("Content-Length",
          std::string_view(digits, static_cast<size_t>(end - digits)));
  } else if (req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    field("Content-Length", "0");
  }
  out.append("\r\n").append(body);
  return out;
}

// The response as the caller sees it: the status line, the header fields
// in their canonical form and the length the body was declared with (-1
// for chunked, 0 for an answer that has no body whatever it declares).
template <typename Message>
Response ToResponse(Message& res, bool head, const std::string& reason,
                    bool chunked, boost::optional<uint64_t> declared) {
  Response r;
  r.status_code = res.result_int();
  r.status = std::to_string(r.status_code);
  if (!reason.empty()) r.status += " " + reason;
  r.proto = fmt::format("HTTP/{}.{}", res.version() / 10, res.version() % 10);
  r.headers.reserve(static_cast<size_t>(std::distance(res.begin(), res.end())));
  for (const auto& f : res) {
    const auto name = f.name_string();
    const auto value = f.value();
    r.headers.push_back(
        {CanonicalHeaderKey(std::string_view(name.data(), name.size())),
         std::string(value.data(), value.size())});
  }
  // A 204 or 304 has no body whatever length it declares.
  if (!head && (r.status_code == 204 || r.status_code == 304)) {
    r.content_length = 0;
  } else if (chunked) {
    r.content_length = -1;
  } else if (declared) {
    r.content_length = static_cast<int64_t>(*declared);
  }
  r.body = std::move(res.body().bytes);
  return r;
}

}  // namespace

Exchange Transport::Impl::Send(Conn& conn, const Request& req,
                               const std::optional<Url>& proxy,
                               Deadline overall) {
  Exchange ex;
  // An http target through an HTTP proxy is asked for in absolute form;
  // https targets went through a tunnel and look direct from here.
  bool via_proxy = proxy && !IsSocks(*proxy) && req.url.scheme == "http";
  std::string target = req.url.RequestURI();
  if (via_proxy) target = req.url.scheme + "://" + req.url.host + target;

  bool close_asked = false;
  const std::string out =
      RequestBytes(req, target, via_proxy ? &*proxy : nullptr, &close_asked);

  // One write: when it fails, nothing of the request left.
  if (Error err = conn.Write(out, overall)) {
    ex.nothing_written = true;
    const bool canceled = err.Kind() == ErrorKind::kTimeout && Passed(overall);
    ex.result = Unexpected(canceled ? CanceledError(true) : err);
    return ex;
  }

  Deadline header_deadline =
      Earliest(steady_clock::now() + opts.response_header_timeout, overall);
  ReadBuffer buf;
  std::optional<http::response_parser<AppendStringBody>> parser;
  std::string reason;
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    parser->eager(false);  // until the header is checked (ReadMessage)
    if (req.method == "HEAD") parser->skip(true);
    auto out =
        ReadMessage(conn, buf, *parser, header_deadline, overall, &reason);
    ex.got_response = buf.got_any;
    if (out.fail != ReadFail::kNone) {
      bool awaiting_headers = !parser->is_header_done();
      if (out.fail == ReadFail::kTimeout && Passed(overall)) {
        ex.result = Unexpected(CanceledError(awaiting_headers));
      } else if (out.fail == ReadFail::kTimeout && awaiting_headers) {
        ex.result =
            Unexpected(Error("net/http: timeout awaiting response headers",
                             ErrorKind::kTimeout));
      } else {
        ex.result = Unexpected(out.err);
      }
      return ex;
    }
    int code = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  bool until_eof = parser->need_eof();
  bool keep_alive = parser->keep_alive();
  boost::optional<uint64_t> declared = parser->content_length();
  bool chunked = parser->chunked();
  auto res = parser->release();

  Response r = ToResponse(res, req.method == "HEAD", reason, chunked, declared);
  ex.reusable = keep_alive && !until_eof && !close_asked && buf.data.empty() &&
                r.status_code != 101;
  ex.result = std::move(r);
  return ex;
}

Result<Response> Transport::Impl::RoundTrip(const Request& req) {
  const auto start = steady_clock::now();
  Deadline overall;
  if (req.timeout > std::chrono::nanoseconds::zero()) {
    overall = start + req.timeout;
  }
  auto fail = [&](const Error& cause) {
    return Unexpected(Error(fmt::format("{} \"{}\": {}", MethodOp(req.method),
                                        req.url.Redacted(), cause.Message()),
                            cause.Kind(), cause.Status()));
  };
  auto canceled = [&](Conn* conn, const Error& cause) {
    std::string uri = gotext::Quote(req.url.RequestURI());
    log::Warnf("Cancelling request with uri {}", uri);
    auto t0 = steady_clock::now();
    if (conn) conn->Close();
    log::Warnf("Request with uri {} successfully cancelled after {}", uri,
               gotext::FormatDuration(steady_clock::now() - t0));
    // To the caller a cancelled request is one that timed out.
    return fail(Error(cause.Message(), ErrorKind::kTimeout, cause.Status()));
  };

  if (Error err = CheckRequest(req)) return fail(err);
  auto chosen = ProxyFor(req.url);
  if (!chosen) return fail(chosen.error());
  const std::optional<Url> proxy = std::move(*chosen);
  const std::string addr = CanonicalAddr(req.url);
  // Distinct credentials for one proxy get distinct connections.
  std::string key = proxy ? proxy->String() : std::string();
  key.append("|").append(req.url.scheme).append("|").append(addr);

  for (int attempt = 0;; ++attempt) {
    ConnPtr conn = attempt == 0 ? pool.Get(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = Connect(req, proxy, addr, overall);
      if (!fresh) {
        return IsCanceled(fresh.error()) ? canceled(nullptr, fresh.error())
                                         : fail(fresh.error());
      }
      conn = std::move(*fresh);
    }
    Exchange ex = Send(*conn, req, proxy, overall);
    if (ex.result) {
      if (ex.reusable) {
        pool.Put(key, std::move(conn));
      } else {
        conn->Close();
      }
      return std::move(ex.result);
    }
    if (IsCanceled(ex.result.error())) {
      return canceled(conn.get(), ex.result.error());
    }
    conn->Close();
    // A kept-alive connection may have died while idle in a way the idle
    // check could not see: try once more on a fresh one when that is safe.
    bool replayable =
        ex.nothing_written || req.method == "GET" || req.method == "HEAD";
    if (reused && attempt == 0 && !ex.got_response && replayable &&
        ex.result.error().Kind() != ErrorKind::kTimeout) {
      log::Debugf("retrying {} {} on a new connection after: {}", req.method,
                  req.url.Redacted(), ex.result.error());
      continue;
    }
    return fail(ex.result.error());
  }
}

Result<std::optional<Url>> Transport::Impl::ProxyFor(const Url& url) const {
  if (!opts.proxy) return std::optional<Url>();
  auto chosen = opts.proxy(url);
  if (!chosen) return Unexpected(chosen.error());
  const std::optional<Url>& proxy = *chosen;
  if (proxy && proxy->scheme != "http" && proxy->scheme != "https" &&
      !IsSocks(*proxy)) {
    return Unexpected(Errorf("proxyconnect tcp: unsupported proxy scheme {}",
                             gotext::Quote(proxy->scheme)));
  }
  return std::move(*chosen);
}

Transport::Transport(Options opts)
    : impl_(std::make_unique<Impl>(std::move(opts))) {}

Transport::~Transport() { impl_->pool.Clear(); }

Result<Response> Transport::RoundTrip(const Request& req) {
  return impl_->RoundTrip(req);
}

void Transport::CloseIdleConnections() { impl_->pool.Clear(); }

uint64_t Transport::ConnectionsOpened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

}  // namespace ox::net
