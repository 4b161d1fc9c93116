// Signature Version 4. Secrets (the secret key and every key derived from
// it) live only in local buffers that are wiped after use; nothing here
// logs or returns them.
#include "cloud/sigv4.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>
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
// such as User-Agent and Content-Length, may change on the way).
const std::array<std::string, 5> kSignedHeaders = {
    "content-type", "host", "x-amz-date", "x-amz-security-token",
    "x-amz-target"};

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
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
  std::string secret = "AWS4" + creds.SecretAccessKey;
  std::string k_date = HmacSha256(secret, date);
  std::string k_region = HmacSha256(k_date, region);
  std::string k_service = HmacSha256(k_region, service);
  std::string k_signing = HmacSha256(k_service, "aws4_request");
  for (std::string* s : {&secret, &k_date, &k_region, &k_service}) {
    OPENSSL_cleanse(s->data(), s->size());
  }
  return k_signing;
}

// SigningKey for the latest secret, day, region and service: the key
// changes once a day, and deriving it is four of a signature's five HMACs.
std::string CachedSigningKey(const Credentials& creds, std::string_view date,
                             std::string_view region,
                             std::string_view service) {
  struct Cache {
    Mutex mu;
    std::string secret GUARDED_BY(mu);
    std::string scope GUARDED_BY(mu);  // date/region/service
    std::string key GUARDED_BY(mu);
  };
  static Cache* cache = new Cache;  // never destroyed: tasks sign until exit
  const std::string scope = fmt::format("{}/{}/{}", date, region, service);
  MutexLock lock(cache->mu);
  if (cache->key.empty() || cache->scope != scope ||
      cache->secret != creds.SecretAccessKey) {
    OPENSSL_cleanse(cache->key.data(), cache->key.size());
    OPENSSL_cleanse(cache->secret.data(), cache->secret.size());
    cache->key = SigningKey(creds, date, region, service);
    cache->secret = creds.SecretAccessKey;
    cache->scope = scope;
  }
  return cache->key;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            md, sizeof md, &len);
  std::string out(reinterpret_cast<const char*>(md), len);
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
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
  bool pending_space = false;
  for (char c : value) {
    if (IsSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

Signature ComputeSignatureFor(const net::Request& req, const Credentials& creds,
                              const SigningParams& p,
                              std::span<const std::string> signed_headers) {
  std::string amz_date(net::HeaderValue(req.headers, "X-Amz-Date"));
  if (amz_date.empty()) amz_date = AmzDate(p.time);
  const std::string date = amz_date.substr(0, 8);

  // Canonical headers: sorted lower-case names, each with its values.
  std::vector<std::string> names;
  for (const std::string& n : signed_headers)
    names.push_back(AsciiStrToLower(n));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string canonical_headers;
  std::string signed_list;
  for (const std::string& name : names) {
    std::string value;
    bool present = false;
    if (name == "host") {
      value = req.url.host;
      present = true;
    } else {
      for (const net::Header& h : req.headers) {
        if (AsciiStrToLower(h.name) != name) continue;
        if (present) value += ',';
        value += TrimAll(h.value);
        present = true;
      }
    }
    if (!present) continue;
    canonical_headers += fmt::format("{}:{}\n", name, value);
    if (!signed_list.empty()) signed_list += ';';
    signed_list += name;
  }

  Signature sig;
  sig.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, CanonicalUri(req.url),
                  CanonicalQuery(req.url.raw_query), canonical_headers,
                  signed_list, Sha256Hex(req.body.value_or("")));
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date, p.region, p.service);
  sig.string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date,
                                   scope, Sha256Hex(sig.canonical_request));

  std::string key = CachedSigningKey(creds, date, p.region, p.service);
  std::string mac = HmacSha256(key, sig.string_to_sign);
  OPENSSL_cleanse(key.data(), key.size());
  sig.authorization = fmt::format(
      "{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
      creds.AccessKeyId, scope, signed_list,
      Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
  return sig;
}

Signature ComputeSignature(const net::Request& req, const Credentials& creds,
                           const SigningParams& p) {
  return ComputeSignatureFor(req, creds, p, kSignedHeaders);
}

void SignV4(net::Request& req, const Credentials& creds,
            const SigningParams& p) {
  net::SetHeader(req.headers, "X-Amz-Date", AmzDate(p.time));
  // A token left from earlier credentials would be signed and sent with
  // keys it does not belong to.
  std::erase_if(req.headers, [](const net::Header& h) {
    return AsciiStrToLower(h.name) == "x-amz-security-token" ||
           AsciiStrToLower(h.name) == "authorization";
  });
  if (!creds.SessionToken.empty()) {
    net::SetHeader(req.headers, "X-Amz-Security-Token", creds.SessionToken);
  }
  Signature sig = ComputeSignature(req, creds, p);
  net::SetHeader(req.headers, "Authorization", std::move(sig.authorization));
}

}  // namespace ox::cloud
