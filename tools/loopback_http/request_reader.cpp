/*
 * Turns the bytes of one connection into parsed HTTP/1.x requests, or into the status with which
 * to refuse one. Next reads a head, then a body by length or by chunks; both take bytes from the
 * front of buf_ and call Fill when it runs short, so what lies beyond one request is left for the
 * next. After a refusal or an end, buf_ may stand in the middle of a request, so the reader must
 * not be asked again.
 */
#include "loopback_http/request_reader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/strings.h"

namespace ox::loopback_http {
namespace {

// The longest chunk-size line read, extensions included.
constexpr size_t kMaxChunkLine = 1024;

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, IsTokenChar);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether the comma-separated header value lists `token` (any case).
bool ListsToken(std::string_view value, std::string_view token) {
  // Of "Keep-Alive, Close" the second item is " Close", whose blank must go before it can match.
  // Whole items are compared, so "closed" is not "close".
  for (std::string_view item : StrSplit(value, ',')) {
    if (EqualsIgnoreCase(TrimBlanks(item), token)) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the head (request line and headers, without the blank line).
std::optional<Refusal> ParseHead(std::string_view head, Request& req) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) {
    return Refusal{400, "malformed request line"};
  }
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  // The target runs from the first space to the last, so a surplus space ends up inside it or
  // leaves it empty: "GET /a b HTTP/1.1" gives the target "/a b" and is refused.
  if (!IsToken(req.method) || req.target.empty() ||
      req.target.find(' ') != std::string::npos ||
      (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
    return Refusal{400, "malformed request line"};
  }
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    const std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    const size_t colon = h.find(':');
    // The name is tested untrimmed, so "Name : v" is refused, and so is a folded line, which
    // begins with a blank.
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) {
      return Refusal{400, "malformed header line"};
    }
    req.headers.emplace_back(h.substr(0, colon),
                             TrimBlanks(h.substr(colon + 1)));
  }
  return std::nullopt;
}

RequestReader::Got Refuse(Refusal& out, int status, std::string message) {
  out = {status, std::move(message)};
  return RequestReader::Got::kRefused;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

std::string Request::Path() const {
  const std::string_view raw =
      std::string_view(target).substr(0, target.find('?'));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // An escape needs two hex digits: "%41" becomes 'A' (4 * 16 + 1 = 65), while "%4" and "%zz"
    // are kept as sent. Output is not decoded again, so "%2541" gives "%41".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = HexDigit(raw[i + 1]), lo = HexDigit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

RequestReader::Got RequestReader::Next(Request& req, Refusal& refusal) {
  // The deadline of the previous request must not cut short the idle wait for this one.
  deadline_.reset();
  if (Got got = ReadHead(req, refusal); got != Got::kRequest) return got;
  if (options_.read_timeout.count() > 0) {
    deadline_ = Clock::now() + options_.read_timeout;
  }
  return ReadBody(req, refusal);
}

bool RequestReader::Fill() {
  std::chrono::milliseconds limit{0};
  if (deadline_) {
    // Zero means no limit in the poll below, so a deadline that has passed, or is less than 1 ms
    // away, still gives a wait of 1 ms.
    limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                         *deadline_ - Clock::now()),
                     std::chrono::milliseconds(1));
  } else if (buf_.empty()) {
    limit = options_.idle_timeout;
  }
  if (!stream_.Buffered()) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1,
                 limit.count() > 0 ? static_cast<int>(limit.count()) : -1);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
  }
  char chunk[16384];
  const long n = stream_.Read(chunk, sizeof chunk);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

RequestReader::Got RequestReader::ReadHead(Request& req, Refusal& refusal) {
  size_t end;
  for (;;) {
    // Blank lines before a request are skipped, as clients may send one
    // after a body.
    while (buf_.starts_with("\r\n")) buf_.erase(0, 2);
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf_.size() > options_.max_head_bytes) {
      return Refuse(refusal, 431, "request head too large");
    }
    // The clock starts with the first bytes of a request, not while the connection idles, and is
    // set once: later bytes of the head do not extend it.
    if (!buf_.empty() && !deadline_ && options_.read_timeout.count() > 0) {
      deadline_ = Clock::now() + options_.read_timeout;
    }
    if (!Fill()) return Got::kEnded;
  }
  // The end of the head can come in the same read that passes the bound, and the check in the loop
  // is then never reached.
  if (end > options_.max_head_bytes) {
    return Refuse(refusal, 431, "request head too large");
  }
  if (auto bad = ParseHead(std::string_view(buf_).substr(0, end), req)) {
    refusal = *bad;
    return Got::kRefused;
  }
  // ParseHead has copied its parts into req, so the text may go now, with the 4 bytes that end the
  // head.
  buf_.erase(0, end + 4);
  return Got::kRequest;
}

RequestReader::Got RequestReader::ReadBody(Request& req, Refusal& refusal) {
  std::optional<size_t> length;
  for (const auto& [k, v] : req.headers) {
    if (!EqualsIgnoreCase(k, "Content-Length")) continue;
    size_t n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    const bool whole = p == v.data() + v.size() && !v.empty();
    // A number too large for size_t is over any bound as well, hence 413 and not 400. With a bound
    // of 100, "101" gives 413 while "12x" gives 400.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && whole && n > options_.max_body_bytes)) {
      return Refuse(refusal, 413, "request body too large");
    }
    // A repeated header passes when the values agree; 1 and then 2 would leave the end of the body
    // open.
    if (ec != std::errc() || !whole || (length && *length != n)) {
      return Refuse(refusal, 400, "malformed Content-Length");
    }
    length = n;
  }
  const std::string te = req.Header("Transfer-Encoding");
  const bool chunked = !te.empty();
  // Each of the two sets its own end of the body; following the wrong one would read the rest of
  // the body as the next request.
  if (chunked && length) {
    return Refuse(refusal, 400, "both Content-Length and Transfer-Encoding");
  }
  if (chunked && !EqualsIgnoreCase(te, "chunked")) {
    return Refuse(refusal, 501, "unsupported Transfer-Encoding");
  }
  // Sent after the checks above, so that a client is not asked for a body its headers already rule
  // out.
  if ((chunked || length.value_or(0) > 0) && req.version == "HTTP/1.1" &&
      EqualsIgnoreCase(req.Header("Expect"), "100-continue")) {
    stream_.Write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (chunked) return ReadChunks(req, refusal);
  // Without either header a request has no body.
  const size_t want = length.value_or(0);
  while (buf_.size() < want) {
    if (!Fill()) return Got::kEnded;
  }
  req.body = buf_.substr(0, want);
  buf_.erase(0, want);
  return Got::kRequest;
}

RequestReader::Got RequestReader::ReadChunks(Request& req, Refusal& refusal) {
  for (;;) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxChunkLine) {
        return Refuse(refusal, 400, "malformed chunk");
      }
      if (!Fill()) return Got::kEnded;
    }
    // Cuts off extensions: "3;x=y" leaves "3". A ';' beyond eol belongs to later bytes, and min
    // then picks eol.
    const std::string_view line =
        std::string_view(buf_).substr(0, std::min(eol, buf_.find(';')));
    size_t size = 0;
    const auto [p, ec] =
        std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // The body starts empty and is kept within the bound, so the subtraction cannot wrap. With a
    // bound of 100 and two chunks of hex 50 (80 bytes), the second is refused, as 80 > 100 - 80.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() &&
         size > options_.max_body_bytes - req.body.size())) {
      return Refuse(refusal, 413, "request body too large");
    }
    if (ec != std::errc() || p != line.data() + line.size()) {
      return Refuse(refusal, 400, "malformed chunk");
    }
    buf_.erase(0, eol + 2);
    if (size == 0) return SkipTrailers(refusal);
    while (buf_.size() < size + 2) {
      if (!Fill()) return Got::kEnded;
    }
    // The data must be followed by its own line break; otherwise the size was wrong and the next
    // size line could not be found.
    if (buf_.compare(size, 2, "\r\n") != 0) {
      return Refuse(refusal, 400, "malformed chunk");
    }
    req.body.append(buf_, 0, size);
    buf_.erase(0, size + 2);
  }
}

RequestReader::Got RequestReader::SkipTrailers(Refusal& refusal) {
  size_t eol;
  // A line break at position 0 is the blank line. Of "T: 1\r\n\r\n" the first pass drops 6 bytes
  // and leaves "\r\n"; with no trailers nothing is dropped before it.
  while ((eol = buf_.find("\r\n")) != 0) {
    if (eol != std::string::npos) {
      buf_.erase(0, eol + 2);
    } else if (buf_.size() > options_.max_head_bytes) {
      return Refuse(refusal, 431, "request trailers too large");
    } else if (!Fill()) {
      return Got::kEnded;
    }
  }
  buf_.erase(0, 2);
  return Got::kRequest;
}

// Whether the request is the last its connection carries.
bool IsLast(const Request& req, int served, size_t max_requests) {
  const std::string connection = req.Header("Connection");
  // "close" wins when "keep-alive" is listed too. With max_requests 2, the second request is the
  // last; 0 turns that limit off.
  return ListsToken(connection, "close") ||
         (req.version == "HTTP/1.0" && !ListsToken(connection, "keep-alive")) ||
         (max_requests > 0 && static_cast<size_t>(served) >= max_requests);
}

}  // namespace ox::loopback_http
