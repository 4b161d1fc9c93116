#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/gotext.h"
#include "core/strings.h"

namespace ox::net {
namespace {

// Which part of a URL a text belongs to; each allows different bytes
// unescaped.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The sub-delimiters of a URL (RFC 3986): ! $ & ' ( ) * + , ; =
constexpr bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

constexpr bool ShouldEscapeByRule(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delimiters may stand in a registered name; ":" and "[]" because
    // the host here carries its port and IPv6 brackets.
    if (IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' ||
        c == '>' || c == '"') {
      return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

constexpr size_t kEncodings = static_cast<size_t>(Encoding::kFragment) + 1;

// ShouldEscapeByRule for every byte of every mode: every URL of every
// request is checked and escaped byte by byte.
constexpr auto kShouldEscape = [] {
  std::array<std::array<bool, 256>, kEncodings> t{};
  for (size_t m = 0; m < kEncodings; ++m) {
    for (size_t c = 0; c < 256; ++c) {
      t[m][c] = ShouldEscapeByRule(static_cast<unsigned char>(c),
                                   static_cast<Encoding>(m));
    }
  }
  return t;
}();

bool ShouldEscape(unsigned char c, Encoding mode) {
  return kShouldEscape[static_cast<size_t>(mode)][c];
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Most texts need no escape at all.
  if (std::none_of(s.begin(), s.end(), [mode](char c) {
        return ShouldEscape(static_cast<unsigned char>(c), mode);
      })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) {
  return Error("invalid URL escape " + gotext::Quote(s));
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Unexpected(EscapeError(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // A host may escape only non-ASCII bytes, apart from the "%25" that
      // introduces an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Unexpected(EscapeError(esc));
      }
      // A zone may escape only what it could also hold unescaped.
      if (mode == Encoding::kZone && esc != "%25" && v != ' ' &&
          ShouldEscape(static_cast<unsigned char>(v), Encoding::kHost)) {
        return Unexpected(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 &&
        ShouldEscape(c, mode)) {
      return Unexpected(Error("invalid character " +
                              gotext::Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  // Most texts hold no escape at all.
  if (s.find('%') == std::string_view::npos &&
      (mode != Encoding::kQueryComponent ||
       s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Host and port of a URL's host text, brackets removed; no validation.
std::pair<std::string, std::string> SplitUrlHost(std::string_view host) {
  std::string_view port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || IsSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    if (IsSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' ||
        c == '%') {
      continue;
    }
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return Unexpected(Error("missing ']' in host"));
    }
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(Error(fmt::format("invalid port {} after host",
                                          gotext::Quote(colon_port))));
    }
    // "%25" starts an IPv6 zone, which allows more escapes than a host.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(Error(fmt::format("invalid port {} after host",
                                          gotext::Quote(colon_port))));
    }
  }
  return Unescape(host, Encoding::kHost);
}

Error ParseAuthority(std::string_view authority, Url& url) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(
      at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!user) return user.error();
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!pass) return pass.error();
    url.password = std::move(*pass);
  }
  return {};
}

// Splits off a leading "scheme:"; no scheme when the text does not start
// with one.
Result<std::pair<std::string_view, std::string_view>> GetScheme(
    std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

Error SetPath(std::string_view p, Url& url) {
  auto path = Unescape(p, Encoding::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  // Keep the written form only when it differs from the default escaping.
  url.raw_path = Escape(url.path, Encoding::kPath) == p ? "" : std::string(p);
  return {};
}

Result<Url> Parse(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](unsigned char c) { return c < ' ' || c == 0x7f; })) {
    return Unexpected(Error("net/url: invalid control character in URL"));
  }
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Unexpected(scheme.error());
  url.scheme = AsciiStrToLower(scheme->first);
  std::string_view rest = scheme->second;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      url.opaque = std::string(rest);
      return url;
    }
    // "a:b/c" without a scheme would read as one; refuse it.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Unexpected(
          Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/');
        slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, url)) return Unexpected(err);
  }
  if (Error err = SetPath(rest, url)) return Unexpected(err);
  return url;
}

// Hides the password of a text by its shape alone, for a text whose "@"
// the parser did not read as the end of user information:
// "user:secret@host" becomes "user:xxxxx@host". The text is unchanged when
// its authority holds no "user:...@".
std::string RedactLoosely(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t end = text.find_first_of("/?#", start);
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

// `text`, which parsed as `u`, with the password of its user information
// replaced by "xxxxx" and every other byte as written. The parser took the
// authority from after the first "//" up to the first "/", "?" or "#", and
// the password from after the first ":" of the authority up to its last
// "@"; the same positions are replaced here.
std::string MaskPassword(std::string_view text, const Url& u) {
  if (!u.user || !u.password) return std::string(text);
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return "<redacted>";
  const size_t start = slashes + 2;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.substr(0, end).rfind('@');
  const size_t colon = text.find(':', start);
  if (at == std::string_view::npos || at < start || colon >= at) {
    return "<redacted>";  // not where the parser found it: show nothing
  }
  std::string out(text.substr(0, colon + 1));
  out += "xxxxx";
  out += text.substr(at);
  return out;
}

// A parse error's reason without the excerpt of the input it quotes
// ("invalid port \":pa\" after host" gives "invalid port after host"). A
// password with an unescaped "/" or "?" ends the authority early, and the
// excerpt is then a piece of the password.
std::string WithoutExcerpt(std::string_view reason) {
  const size_t open = reason.find(" \"");
  if (open == std::string_view::npos) return std::string(reason);
  size_t i = open + 2;
  while (i < reason.size() && reason[i] != '"') i += reason[i] == '\\' ? 2 : 1;
  if (i >= reason.size()) return std::string(reason.substr(0, open));
  std::string out(reason.substr(0, open));
  out += reason.substr(i + 1);
  return out;
}

// The error of a URL text that did not parse, quoting `quoted` (the part
// of `whole` the parser read). It is shown as the listings show a text that
// does not parse: as written, or "<redacted>" when `whole` holds an "@" and
// so perhaps a password; the reason then loses its excerpt too.
Error ParseError(std::string_view quoted, std::string_view whole,
                 const Error& why) {
  if (whole.find('@') == std::string_view::npos) {
    return Error(
        fmt::format("parse {}: {}", gotext::Quote(quoted), why.Message()));
  }
  return Error(
      fmt::format("parse \"<redacted>\": {}", WithoutExcerpt(why.Message())));
}

std::string EscapedPath(const Url& u) {
  if (!u.raw_path.empty() && ValidEncoded(u.raw_path, Encoding::kPath)) {
    auto p = Unescape(u.raw_path, Encoding::kPath);
    if (p && *p == u.path) return u.raw_path;
  }
  if (u.path == "*") return "*";
  return Escape(u.path, Encoding::kPath);
}

std::string Render(const Url& u, bool redact) {
  std::string buf;
  if (!u.scheme.empty()) {
    buf += u.scheme;
    buf += ':';
  }
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !u.path.empty() || u.user) buf += "//";
      if (u.user) {
        buf += Escape(*u.user, Encoding::kUserPassword);
        if (u.password) {
          buf += ':';
          buf += redact ? std::string("xxxxx")
                        : Escape(*u.password, Encoding::kUserPassword);
        }
        buf += '@';
      }
      if (!u.host.empty()) buf += Escape(u.host, Encoding::kHost);
    }
    const std::string path = EscapedPath(u);
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf += '/';
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme; "./" keeps it a path.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) {
        buf += "./";
      }
    }
    buf += path;
  }
  if (!u.raw_query.empty()) {
    buf += '?';
    buf += u.raw_query;
  }
  if (!u.fragment.empty()) {
    buf += '#';
    buf += Escape(u.fragment, Encoding::kFragment);
  }
  return buf;
}

}  // namespace

std::string Url::Hostname() const { return SplitUrlHost(host).first; }

std::string Url::Port() const { return SplitUrlHost(host).second; }

std::string Url::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath(*this);
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (!raw_query.empty()) {
    result += '?';
    result += raw_query;
  }
  return result;
}

std::string Url::String() const { return Render(*this, false); }

std::string Url::Redacted() const { return Render(*this, true); }

Result<Url> ParseUrl(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view u = text.substr(0, hash);
  auto url = Parse(u);
  if (!url) return Unexpected(ParseError(u, text, url.error()));
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Encoding::kFragment);
    if (!frag) return Unexpected(ParseError(text, text, frag.error()));
    url->fragment = std::move(*frag);
  }
  return url;
}

std::string RedactUrlText(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  auto u = ParseUrl(text);
  if (!u) return "<redacted>";
  if (u->user) return MaskPassword(text, *u);
  // No user information as a URL reads it, but an "@". A proxy written
  // without scheme ("u:secret@proxy:3128" reads as scheme "u" with an
  // opaque rest) still carries a password, hidden by the text's shape.
  // Otherwise the "@" lies after a "/", "?" or "#" that may belong to the
  // password ("http://u:/secret@proxy:3128" parses with host "u:"), so
  // nothing of the text is shown.
  std::string loose = RedactLoosely(text);
  return loose != text ? loose : "<redacted>";
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Encoding::kQueryComponent);
}

std::string PathEscape(std::string_view s) {
  return Escape(s, Encoding::kPathSegment);
}

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}

std::string EncodeQuery(
    const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    if (hostport.empty()) return Unexpected(Error(std::string(why)));
    return Unexpected(Error(fmt::format("address {}: {}", hostport, why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace ox::net
