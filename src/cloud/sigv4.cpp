// Signature Version 4. Secrets (the secret key and every key derived from
// it) live only in local buffers that are wiped after use and in the
// signing-key cache, in memory, wiped when an entry is replaced; nothing
// here logs or returns them.
#include "cloud/sigv4.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud/sigv4_canonical.h"
#include "core/mutex.h"
#include "core/strings.h"

namespace ox::cloud {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Headers the cloud's SDKs sign for the Query and JSON protocols (others,
// such as User-Agent and Content-Length, may change on the way); sorted and
// lower-case, as the canonical request lists them.
constexpr std::array<std::string_view, 5> kSignedHeaders = {
    "content-type", "host", "x-amz-date", "x-amz-security-token",
    "x-amz-target"};

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t start = out.size();
  out.resize(start + 2 * n);
  char* hex = out.data() + start;
  for (size_t i = 0; i < n; ++i) {
    hex[2 * i] = kDigits[p[i] >> 4];
    hex[2 * i + 1] = kDigits[p[i] & 15];
  }
}

// SHA-256 as the default provider implements it, looked up once: an
// implicit lookup per digest (EVP_sha256()) costs more than hashing a
// request. Fetched algorithms may be shared between threads.
const EVP_MD* Sha256() {
  static EVP_MD* const kMd = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return kMd != nullptr ? kMd : EVP_sha256();
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A fresh HMAC-SHA256 context, null when OpenSSL cannot make one.
MacCtxPtr NewHmacSha256() {
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacCtxPtr c(EVP_MAC_CTX_new(kHmac));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_end()};
  if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
  return c;
}

// Runs `ctx` over `data` into `mac` (32 bytes). A null `key` keeps the key
// the context was last given, which spares deriving its inner and outer
// pads again.
bool RunMac(EVP_MAC_CTX* ctx, const unsigned char* key, size_t key_size,
            std::string_view data, unsigned char* mac) {
  size_t len = 0;
  return ctx != nullptr && EVP_MAC_init(ctx, key, key_size, nullptr) == 1 &&
         EVP_MAC_update(ctx,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        data.size()) == 1 &&
         EVP_MAC_final(ctx, mac, &len, 32) == 1 && len == 32;
}

// HMAC-SHA256 of `data` with `key` into `mac` (32 bytes). Each thread keeps
// a MAC context with its digest set, so that a signature looks nothing up;
// a context serves one thread only.
void HmacSha256Into(std::string_view key, std::string_view data,
                    unsigned char* mac) {
  thread_local MacCtxPtr ctx = NewHmacSha256();
  // A null key would have the context keep the key of its last use.
  static constexpr unsigned char kNoKey[1] = {0};
  const auto* key_bytes = key.data() != nullptr
                              ? reinterpret_cast<const unsigned char*>(key.data())
                              : kNoKey;
  if (!RunMac(ctx.get(), key_bytes, key.size(), data, mac)) {
    // Not expected with the default provider; the one-shot call looks the
    // algorithm up itself.
    size_t len = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(),
              key.size(), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), mac, 32, &len);
  }
}

// SHA-256 of `data` into `md` (32 bytes), in a digest context each thread
// keeps: a context made and freed per digest costs a fifth of hashing a
// canonical request.
void Sha256Into(std::string_view data, unsigned char* md) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  const bool ok = ctx &&
                  EVP_DigestInit_ex2(ctx.get(), Sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), md, &len) == 1 && len == 32;
  if (!ok) EVP_Digest(data.data(), data.size(), md, &len, Sha256(), nullptr);
}

void AppendSha256Hex(std::string& out, std::string_view data) {
  unsigned char md[32];
  Sha256Into(data, md);
  AppendHex(out, md, sizeof md);
}

void AppendTrimAll(std::string& out, std::string_view value) {
  const size_t start = out.size();
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f') {
      pending_space = out.size() > start;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
}

// RFC 3986 section 5.2.4, and repeated slashes merged: "/a/./b/../c//d/"
// becomes "/a/c/d/". A trailing slash stays when something is left.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : slash - start);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string result = path.front() == '/' ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (path.back() == '/' && !out.empty()) result += '/';
  return result;
}

// Percent-decoding of one query component; "+" is a blank. Text that is
// not valid escaping is taken literally.
std::string DecodeQueryComponent(std::string_view s) {
  Result<std::string> d = net::QueryUnescape(s);
  return d ? *d : std::string(s);
}

// The key of the last step of the derivation, from which the signature is
// made. Wiped by the caller.
std::string SigningKey(const Credentials& creds, std::string_view date,
                       std::string_view region, std::string_view service) {
  std::string secret = "AWS4" + creds.secret_access_key;
  std::string k_date = HmacSha256(secret, date);
  std::string k_region = HmacSha256(k_date, region);
  std::string k_service = HmacSha256(k_region, service);
  std::string k_signing = HmacSha256(k_service, "aws4_request");
  for (std::string* s : {&secret, &k_date, &k_region, &k_service}) {
    OPENSSL_cleanse(s->data(), s->size());
  }
  return k_signing;
}

// Equal secrets, compared in time that does not depend on where they
// differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The signing keys in use, one per region and service: the key changes
// once a day, and deriving it is four of a signature's five HMACs. Each
// entry holds a MAC context already keyed with its signing key, so a
// signature runs one HMAC and derives no pads. Key material stays in this
// process's memory; the secret is kept only to tell when it changed, and
// is wiped with the entry.
class SigningKeyCache {
 public:
  // HMAC-SHA256 of `data` with the signing key of `creds`' secret, `date`,
  // `region` and `service`, into `mac`.
  void Mac(const Credentials& creds, std::string_view date,
           std::string_view region, std::string_view service,
           std::string_view data, unsigned char (&mac)[32]) {
    MutexLock lock(mu_);
    Entry& e = EntryFor(region, service);
    e.last_use = ++uses_;
    if (e.ctx && e.date == date &&
        SameSecret(e.secret, creds.secret_access_key) &&
        RunMac(e.ctx.get(), nullptr, 0, data, mac)) {
      return;
    }
    // A new day or a new secret: derive afresh, and key the context with it.
    std::string key = SigningKey(creds, date, region, service);
    Wipe(e);
    e.ctx = NewHmacSha256();
    if (RunMac(e.ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
               key.size(), data, mac)) {
      e.secret = creds.secret_access_key;
      e.date = date;
    } else {
      e.ctx.reset();
      HmacSha256Into(key, data, mac);
    }
    OPENSSL_cleanse(key.data(), key.size());
  }

 private:
  // A handful of regions and services at most: STS and SSM beside the
  // cluster's own.
  static constexpr size_t kEntries = 4;

  struct Entry {
    std::string region;
    std::string service;
    std::string date;
    std::string secret;
    MacCtxPtr ctx;  // keyed with the signing key; null: none derived
    uint64_t last_use = 0;
  };

  // The entry of `region` and `service`, else the one used longest ago,
  // wiped and named for them.
  Entry& EntryFor(std::string_view region, std::string_view service)
      REQUIRES(mu_) {
    Entry* oldest = &entries_[0];
    for (Entry& e : entries_) {
      if (e.last_use != 0 && e.region == region && e.service == service) {
        return e;
      }
      if (e.last_use < oldest->last_use) oldest = &e;
    }
    Wipe(*oldest);
    oldest->region = region;
    oldest->service = service;
    return *oldest;
  }

  // Forgets an entry's secret and key (a context freed is cleansed).
  static void Wipe(Entry& e) {
    OPENSSL_cleanse(e.secret.data(), e.secret.size());
    e.secret.clear();
    e.date.clear();
    e.ctx.reset();
  }

  Mutex mu_;
  std::array<Entry, kEntries> entries_ GUARDED_BY(mu_);
  uint64_t uses_ GUARDED_BY(mu_) = 0;
};

void MacWithCachedKey(const Credentials& creds, std::string_view date,
                      std::string_view region, std::string_view service,
                      std::string_view data, unsigned char (&mac)[32]) {
  // Never destroyed: tasks sign until the process exits.
  static auto* cache = new SigningKeyCache;
  cache->Mac(creds, date, region, service, data, mac);
}

// The path part of the canonical request. A plain path (only unreserved
// characters between single slashes, no dot segments), which is what the
// agent sends, is its own canonical form; anything else takes the long way.
void AppendCanonicalUri(std::string& out, const net::Url& url) {
  const std::string_view path = url.path;
  bool plain = url.raw_path.empty() && !path.empty() && path.front() == '/' &&
               path.find("//") == std::string_view::npos &&
               path.find("/.") == std::string_view::npos;
  for (size_t i = 0; plain && i < path.size(); ++i) {
    plain = Unreserved(static_cast<unsigned char>(path[i])) || path[i] == '/';
  }
  if (plain) {
    out += path;
  } else {
    out += CanonicalUri(url);
  }
}

// The canonical headers, each name with its values on a line, to `out`;
// the names the request carries to `signed_list`, separated by ";".
void AppendCanonicalHeaders(std::string& out, const net::Request& req,
                            std::span<const std::string_view> names,
                            std::string& signed_list) {
  for (std::string_view name : names) {
    const size_t line_start = out.size();
    bool present = false;
    out += name;
    out += ':';
    if (name == "host") {
      out += req.url.host;
      present = true;
    } else {
      for (const net::Header& h : req.headers) {
        if (!EqualsIgnoreCase(h.name, name)) continue;
        if (present) out += ',';
        AppendTrimAll(out, h.value);
        present = true;
      }
    }
    if (!present) {
      out.resize(line_start);
      continue;
    }
    out += '\n';
    if (!signed_list.empty()) signed_list += ';';
    signed_list += name;
  }
}

// Buffers reused by every signature made on a thread, so that signing
// allocates nothing once they have grown to a request's size.
struct SigningBuffers {
  std::string canonical_request;
  std::string string_to_sign;
  std::string scope;
  std::string signed_list;
};

// Builds the canonical request and the string to sign into `buf` and
// returns the Authorization header value. `names` are lower-case, sorted
// and distinct.
std::string Sign(const net::Request& req, const Credentials& creds,
                 const SigningParams& p,
                 std::span<const std::string_view> names, SigningBuffers& buf) {
  std::string amz_date_text;
  std::string_view amz_date = net::HeaderValue(req.headers, "X-Amz-Date");
  if (amz_date.empty()) {
    amz_date_text = AmzDate(p.time);
    amz_date = amz_date_text;
  }
  const std::string_view date = amz_date.substr(0, 8);

  std::string& cr = buf.canonical_request;
  cr.clear();
  cr += req.method;
  cr += '\n';
  AppendCanonicalUri(cr, req.url);
  cr += '\n';
  if (!req.url.raw_query.empty()) cr += CanonicalQuery(req.url.raw_query);
  cr += '\n';
  std::string& signed_list = buf.signed_list;
  signed_list.clear();
  AppendCanonicalHeaders(cr, req, names, signed_list);
  cr += '\n';
  cr += signed_list;
  cr += '\n';
  AppendSha256Hex(cr, req.body ? std::string_view(*req.body) : std::string_view());

  std::string& scope = buf.scope;
  scope.clear();
  scope += date;
  scope += '/';
  scope += p.region;
  scope += '/';
  scope += p.service;
  scope += "/aws4_request";

  std::string& sts = buf.string_to_sign;
  sts.clear();
  sts += kAlgorithm;
  sts += '\n';
  sts += amz_date;
  sts += '\n';
  sts += scope;
  sts += '\n';
  AppendSha256Hex(sts, cr);

  unsigned char mac[32];
  MacWithCachedKey(creds, date, p.region, p.service, sts, mac);
  std::string authorization;
  authorization.reserve(kAlgorithm.size() + creds.access_key_id.size() +
                        scope.size() + signed_list.size() + 112);
  authorization += kAlgorithm;
  authorization += " Credential=";
  authorization += creds.access_key_id;
  authorization += '/';
  authorization += scope;
  authorization += ", SignedHeaders=";
  authorization += signed_list;
  authorization += ", Signature=";
  AppendHex(authorization, mac, sizeof mac);
  OPENSSL_cleanse(mac, sizeof mac);
  return authorization;
}

}  // namespace

void AppendUriEncoded(std::string& out, std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  AppendUriEncoded(out, s, keep_slash);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::string out;
  out.reserve(64);
  AppendSha256Hex(out, data);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  HmacSha256Into(key, data, md);
  std::string out(reinterpret_cast<const char*>(md), sizeof md);
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    // Every request is stamped; digits by hand cost a tenth of formatting.
    std::string out = "00000000T000000Z";
    auto put = [&out](size_t end, int v) {
      for (size_t i = end; v != 0; v /= 10)
        out[--i] = static_cast<char>('0' + v % 10);
    };
    put(4, year);
    put(6, tm.tm_mon + 1);
    put(8, tm.tm_mday);
    put(11, tm.tm_hour);
    put(13, tm.tm_min);
    put(15, tm.tm_sec);
    return out;
  }
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string CanonicalUri(const net::Url& url) {
  // The request target as sent, without its query: the escaped path.
  std::string target = url.RequestURI();
  std::string_view path(target);
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    path = path.substr(0, q);
  }
  return UriEncode(RemoveDotSegments(path), /*keep_slash=*/true);
}

std::string CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    std::string_view piece = raw_query.substr(
        start,
        amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos
                                   ? std::string_view()
                                   : piece.substr(eq + 1);
      params.emplace_back(UriEncode(DecodeQueryComponent(key)),
                          UriEncode(DecodeQueryComponent(value)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string TrimAll(std::string_view value) {
  std::string out;
  AppendTrimAll(out, value);
  return out;
}

Signature ComputeSignatureFor(const net::Request& req, const Credentials& creds,
                              const SigningParams& p,
                              std::span<const std::string> signed_headers) {
  std::vector<std::string> lower;
  for (const std::string& n : signed_headers) lower.push_back(AsciiStrToLower(n));
  std::sort(lower.begin(), lower.end());
  lower.erase(std::unique(lower.begin(), lower.end()), lower.end());
  const std::vector<std::string_view> names(lower.begin(), lower.end());
  SigningBuffers buf;
  Signature sig;
  sig.authorization = Sign(req, creds, p, names, buf);
  sig.canonical_request = std::move(buf.canonical_request);
  sig.string_to_sign = std::move(buf.string_to_sign);
  return sig;
}

Signature ComputeSignature(const net::Request& req, const Credentials& creds,
                           const SigningParams& p) {
  SigningBuffers buf;
  Signature sig;
  sig.authorization = Sign(req, creds, p, kSignedHeaders, buf);
  sig.canonical_request = std::move(buf.canonical_request);
  sig.string_to_sign = std::move(buf.string_to_sign);
  return sig;
}

void SignV4(net::Request& req, const Credentials& creds,
            const SigningParams& p) {
  req.headers.reserve(req.headers.size() + 3);
  net::SetHeader(req.headers, "X-Amz-Date", AmzDate(p.time));
  // A token left from earlier credentials would be signed and sent with
  // keys it does not belong to.
  std::erase_if(req.headers, [](const net::Header& h) {
    return EqualsIgnoreCase(h.name, "x-amz-security-token") ||
           EqualsIgnoreCase(h.name, "authorization");
  });
  if (!creds.session_token.empty()) {
    net::SetHeader(req.headers, "X-Amz-Security-Token", creds.session_token);
  }
  // Every request of a thread is signed in the same buffers. The canonical
  // request holds the session token, so it is wiped once hashed.
  thread_local SigningBuffers buf;
  std::string authorization = Sign(req, creds, p, kSignedHeaders, buf);
  OPENSSL_cleanse(buf.canonical_request.data(), buf.canonical_request.size());
  net::SetHeader(req.headers, "Authorization", std::move(authorization));
}

}  // namespace ox::cloud
