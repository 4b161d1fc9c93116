#include "sandbox/cloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include "cloud/sigv4.h"
#include "net/transport.h"
#include "net/url.h"

namespace ox::sandbox {
namespace {

constexpr char kRdsNamespace[] = "http://rds.amazonaws.com/doc/2014-10-31/";
constexpr char kStsNamespace[] = "https://sts.amazonaws.com/doc/2011-06-15/";
constexpr char kDocdbVersion[] = "2014-10-31";
constexpr char kStsVersion[] = "2011-06-15";
constexpr char kSsmTargetPrefix[] = "AmazonSSM.";
constexpr char kSsmContentType[] = "application/x-amz-json-1.1";
constexpr size_t kMaxCalls = 10000;
constexpr int64_t kDefaultStsDuration = 3600;

constexpr char kBadSignature[] =
    "The request signature we calculated does not match the signature you "
    "provided. Check your AWS Secret Access Key and signing method. Consult "
    "the service documentation for details.";
constexpr char kInvalidToken[] =
    "The security token included in the request is invalid.";
constexpr char kExpiredToken[] =
    "The security token included in the request is expired";

// JSON error types the service's front end answers with its namespace
// prefix; clients must strip it.
bool CoralPrefixed(std::string_view code) {
  return code == "UnrecognizedClientException" ||
         code == "ExpiredTokenException" ||
         code == "MissingAuthenticationTokenException" ||
         code == "UnknownOperationException" ||
         code == "SerializationException";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return Lower(a) == Lower(b);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: percent escapes, "+" as a blank.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The fields of a form body; of repeated keys the first counts.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  for (std::string_view field : Split(body, '&')) {
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    form.emplace(
        FormDecode(field.substr(0, eq)),
        eq == std::string_view::npos ? "" : FormDecode(field.substr(eq + 1)));
  }
  return form;
}

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kBase64[n & 63] : '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t n = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    const char* at = std::strchr(kBase64, c);
    if (c == '\0' || at == nullptr || pad > 0) return std::nullopt;
    n = (n << 6) | static_cast<uint32_t>(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((n >> bits) & 0xff));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

// FNV-1a: stable derived names (endpoints, resource ids) across runs.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string DerivedChars(std::string_view seed, size_t n,
                         std::string_view alphabet) {
  std::string out;
  uint64_t h = Fnv(seed);
  while (out.size() < n) {
    if (h == 0) h = Fnv(fmt::format("{}/{}", seed, out.size()));
    out.push_back(alphabet[h % alphabet.size()]);
    h /= alphabet.size();
  }
  return out;
}

constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUpperAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string RandomChars(size_t n, std::string_view alphabet) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng)]);
  return out;
}

std::string NewRequestId() {
  constexpr std::string_view hex = "0123456789abcdef";
  std::string s = RandomChars(32, hex);
  s[12] = '4';
  s[16] = hex[8 + (HexValue(s[16]) & 3)];
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4),
                     s.substr(12, 4), s.substr(16, 4), s.substr(20));
}

TimePoint MakeTime(int y, unsigned mo, unsigned d, int h, int mi, int s,
                   int ms) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
         seconds{s} + milliseconds{ms};
}

const TimePoint kClusterCreated = MakeTime(2024, 2, 27, 18, 22, 45, 12);
const TimePoint kLatestRestorable = MakeTime(2024, 3, 4, 9, 41, 7, 611);
const TimePoint kInstanceCreated = MakeTime(2024, 2, 27, 18, 31, 5, 0);
const TimePoint kParameterModified = MakeTime(2024, 3, 4, 9, 6, 50, 123);

bool Unset(TimePoint t) { return t.time_since_epoch().count() == 0; }

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

// A double as Java's Double.toString writes it, the form the parameter
// store's answers use: 1.709543210123E9, 1.70954321E9, 12.5.
std::string JavaDouble(double v) {
  char buf[64];
  const double mag = std::abs(v);
  if (mag == 0 || (mag >= 1e-3 && mag < 1e7)) {
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string s(buf, end);
  const size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  return fmt::format(
      "{}E{}", mantissa,
      *ParseInt(s[e + 1] == '+' ? s.substr(e + 2) : s.substr(e + 1)));
}

struct Partition {
  std::string name;
  std::string dns_suffix;
};

Partition PartitionOf(std::string_view region) {
  if (region.starts_with("cn-")) return {"aws-cn", "amazonaws.com.cn"};
  if (region.starts_with("us-gov-")) return {"aws-us-gov", "amazonaws.com"};
  return {"aws", "amazonaws.com"};
}

// The parts of "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/SERVICE/
// aws4_request, SignedHeaders=a;b, Signature=hex".
struct AuthHeader {
  std::string access_key;
  std::string date;
  std::string region;
  std::string service;
  std::string terminator;
  std::string signed_headers;
  std::string signature;
};

std::optional<AuthHeader> ParseAuthorization(std::string_view header) {
  constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256 ";
  if (!header.starts_with(kAlgorithm)) return std::nullopt;
  AuthHeader a;
  bool credential = false;
  for (std::string_view part : Split(header.substr(kAlgorithm.size()), ',')) {
    const std::string field = Trim(part);
    const size_t eq = field.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = field.substr(0, eq);
    const std::string value = field.substr(eq + 1);
    if (key == "Credential") {
      const auto scope = Split(value, '/');
      if (scope.size() != 5) return std::nullopt;
      a.access_key = scope[0];
      a.date = scope[1];
      a.region = scope[2];
      a.service = scope[3];
      a.terminator = scope[4];
      credential = true;
    } else if (key == "SignedHeaders") {
      a.signed_headers = value;
    } else if (key == "Signature") {
      a.signature = value;
    }
  }
  if (!credential || a.signed_headers.empty() || a.signature.empty()) {
    return std::nullopt;
  }
  return a;
}

// "20150830T123600Z".
std::optional<TimePoint> ParseAmzDate(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t n) { return ParseInt(s.substr(at, n)); };
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2),
       mi = num(11, 2), sec = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !sec || *mo < 1 || *mo > 12 || *d < 1 ||
      *d > 31 || *h > 23 || *mi > 59 || *sec > 60) {
    return std::nullopt;
  }
  return MakeTime(static_cast<int>(*y), static_cast<unsigned>(*mo),
                  static_cast<unsigned>(*d), static_cast<int>(*h),
                  static_cast<int>(*mi), static_cast<int>(*sec), 0);
}

std::string AmzDate(TimePoint t) {
  std::string iso = IsoTime(std::chrono::floor<std::chrono::seconds>(t));
  std::erase(iso, '-');
  std::erase(iso, ':');
  return iso;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Appends <name>text</name>.
pugi::xml_node Add(pugi::xml_node parent, const char* name,
                   const std::string& text) {
  pugi::xml_node n = parent.append_child(name);
  n.text().set(text.c_str());
  return n;
}

pugi::xml_node Add(pugi::xml_node parent, const char* name, int64_t v) {
  return Add(parent, name, std::to_string(v));
}

std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration,
           pugi::encoding_utf8);
  return out.str();
}

// <OpResponse xmlns=NS><OpResult/><ResponseMetadata><RequestId>; returns
// the result element.
pugi::xml_node Envelope(pugi::xml_document& doc, const char* ns,
                        const std::string& op, const std::string& request_id) {
  pugi::xml_node root = doc.append_child((op + "Response").c_str());
  root.append_attribute("xmlns") = ns;
  pugi::xml_node result = root.append_child((op + "Result").c_str());
  Add(root.append_child("ResponseMetadata"), "RequestId", request_id);
  return result;
}

struct Filter {
  std::string name;
  std::vector<std::string> values;
};

// Filters.Filter.N.Name and Filters.Filter.N.Values.Value.M, both counted
// from 1. Other keys under "Filters." are refused rather than ignored: a
// client that spells the list items wrongly would otherwise see every
// record as if it had asked for its own.
Result<std::vector<Filter>> ParseFilters(
    const std::map<std::string, std::string>& form,
    std::initializer_list<std::string_view> known) {
  std::map<int64_t, Filter> by_index;
  std::map<int64_t, std::map<int64_t, std::string>> values;
  for (const auto& [key, value] : form) {
    if (key == "Filters" && value.empty()) continue;  // an empty list
    if (!key.starts_with("Filters.")) continue;
    const auto parts = Split(key, '.');
    std::optional<int64_t> n;
    if (parts.size() >= 4 && parts[1] == "Filter") n = ParseInt(parts[2]);
    if (n && *n >= 1 && parts.size() == 4 && parts[3] == "Name") {
      by_index[*n].name = value;
      continue;
    }
    if (n && *n >= 1 && parts.size() == 6 && parts[3] == "Values" &&
        parts[4] == "Value") {
      if (auto m = ParseInt(parts[5]); m && *m >= 1) {
        values[*n][*m] = value;
        continue;
      }
    }
    return Unexpected(Errorf("Unrecognized parameter: {}", key));
  }
  std::vector<Filter> out;
  for (auto& [n, f] : by_index) {
    for (auto& [m, v] : values[n]) f.values.push_back(v);
    if (std::ranges::find(known, f.name) == known.end()) {
      return Unexpected(Errorf("Unrecognized filter name: {}", f.name));
    }
    if (f.values.empty()) {
      return Unexpected(Errorf("Filter {} has no values", f.name));
    }
    out.push_back(std::move(f));
  }
  for (const auto& [n, v] : values) {
    if (!by_index.contains(n)) {
      return Unexpected(Errorf("Filter {} has no name", n));
    }
  }
  return out;
}

bool AnyMatches(const std::vector<std::string>& values,
                std::initializer_list<std::string_view> candidates) {
  for (const auto& v : values) {
    for (auto c : candidates) {
      if (IEquals(v, c)) return true;
    }
  }
  return false;
}

std::string PageToken(std::string_view scope, size_t offset) {
  return Base64Encode(fmt::format("{}|{}", offset, scope));
}

std::optional<size_t> ReadPageToken(std::string_view token,
                                    std::string_view scope) {
  auto text = Base64Decode(token);
  if (!text) return std::nullopt;
  const size_t bar = text->find('|');
  if (bar == std::string::npos || text->substr(bar + 1) != scope) {
    return std::nullopt;
  }
  auto offset = ParseInt(std::string_view(*text).substr(0, bar));
  if (!offset || *offset < 0) return std::nullopt;
  return static_cast<size_t>(*offset);
}

Json TagsToJson(const std::vector<CloudTag>& tags) {
  Json arr = Json::array();
  for (const auto& t : tags)
    arr.push_back(Json{{"Key", t.key}, {"Value", t.value}});
  return arr;
}

Result<std::vector<CloudTag>> TagsFromJson(const Json& j) {
  std::vector<CloudTag> tags;
  if (j.is_null()) return tags;
  if (!j.is_array()) return Unexpected(Error("\"Tags\" is not a list"));
  for (const Json& t : j) {
    if (!t.is_object()) return Unexpected(Error("a tag is not an object"));
    tags.push_back({t.value("Key", ""), t.value("Value", "")});
  }
  return tags;
}

Json OmitToJson(const std::set<std::string>& omit) {
  Json arr = Json::array();
  for (const auto& o : omit) arr.push_back(o);
  return arr;
}

// Reads a JSON record into a struct, the record's own parse errors and
// nlohmann's type errors alike turned into an Error.
template <typename T, typename Fn>
Result<T> FromJson(const Json& j, const char* what, Fn fill) {
  if (!j.is_object()) return Unexpected(Errorf("{}: not a JSON object", what));
  T out;
  try {
    if (Error err = fill(out)) return Unexpected(err.Wrap(what));
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("{}: {}", what, e.what()));
  }
  return out;
}

Error ReadTime(const Json& j, const char* key, TimePoint& into) {
  if (!j.contains(key)) return Error();
  auto t = ParseIsoTime(j.at(key).get<std::string>());
  if (!t) return t.error().Wrap(key);
  into = *t;
  return Error();
}

Error ReadTagsAndOmit(const Json& j, std::vector<CloudTag>& tags,
                      std::set<std::string>& omit) {
  auto t = TagsFromJson(j.value("Tags", Json()));
  if (!t) return t.error();
  tags = std::move(*t);
  for (const auto& o : j.value("Omit", Json::array())) {
    omit.insert(o.get<std::string>());
  }
  return Error();
}

}  // namespace

// One request, classified: which service and operation, and its input.
struct CloudService::Request {
  std::string service;  // "docdb", "ssm", "sts"
  std::string operation;
  std::map<std::string, std::string> form;  // Query protocol
  Json json;                                // JSON protocol; discarded if bad
  std::optional<AuthHeader> auth;

  std::string Field(const std::string& key) const {
    auto it = form.find(key);
    return it == form.end() ? "" : it->second;
  }
  bool Has(const std::string& key) const { return form.contains(key); }
  // The signing name the service's requests are scoped to.
  std::string SigningName() const {
    return service == "docdb" ? "rds" : service;
  }
};

struct CloudService::Answer {
  int status = 200;
  std::string code;  // set on failure
  std::string message;
  std::string body;  // on success
  std::string request_id = NewRequestId();

  void Fail(int s, std::string c, std::string m) {
    status = s;
    code = std::move(c);
    message = std::move(m);
  }
  bool failed() const { return !code.empty(); }
};

std::string IsoTime(TimePoint t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const int64_t in_day = (ms - day).count();
  std::string s = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      in_day / 3600000, in_day / 60000 % 60, in_day / 1000 % 60);
  if (in_day % 1000 != 0) s += fmt::format(".{:03}", in_day % 1000);
  return s + "Z";
}

Result<TimePoint> ParseIsoTime(std::string_view text) {
  auto bad = [&] {
    return Unexpected(Errorf("bad ISO 8601 time {:?}", std::string(text)));
  };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  auto num = [&](size_t at, size_t n) { return ParseInt(text.substr(at, n)); };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2),
       mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 ||
      *d > 31 || *h > 23 || *mi > 59 || *s > 60) {
    return bad();
  }
  std::string_view rest = text.substr(19);
  int ms = 0;
  if (rest.starts_with('.')) {
    size_t n = 1;
    int scale = 100;
    while (n < rest.size() &&
           std::isdigit(static_cast<unsigned char>(rest[n]))) {
      ms += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 1) return bad();
    rest.remove_prefix(n);
  }
  if (rest != "Z" && rest != "z" && rest != "+00:00") return bad();
  return MakeTime(static_cast<int>(*y), static_cast<unsigned>(*mo),
                  static_cast<unsigned>(*d), static_cast<int>(*h),
                  static_cast<int>(*mi), static_cast<int>(*s), ms);
}

std::string AddClusterSeed(CloudOptions& options, const std::string& id,
                           int instances, std::vector<CloudTag> tags) {
  DocdbCluster c;
  c.identifier = id;
  c.arn = fmt::format("arn:{}:rds:{}:{}:cluster:{}",
                      PartitionOf(options.region).name, options.region,
                      options.account, id);
  c.multi_az = instances > 1;
  c.tags = std::move(tags);
  options.clusters.push_back(c);
  for (int n = 1; n <= instances; ++n) {
    DocdbInstance i;
    i.identifier = fmt::format("{}-{}", id, n);
    i.cluster = id;
    i.writer = n == 1;
    i.availability_zone = options.region + static_cast<char>('a' + (n - 1) % 3);
    options.instances.push_back(std::move(i));
  }
  return c.arn;
}

Json ClusterToJson(const DocdbCluster& c) {
  return Json{{"DBClusterIdentifier", c.identifier},
              {"DBClusterArn", c.arn},
              {"Status", c.status},
              {"Engine", c.engine},
              {"EngineVersion", c.engine_version},
              {"Endpoint", c.endpoint},
              {"ReaderEndpoint", c.reader_endpoint},
              {"Port", c.port},
              {"MasterUsername", c.master_username},
              {"DBClusterParameterGroup", c.parameter_group},
              {"DBSubnetGroup", c.subnet_group},
              {"HostedZoneId", c.hosted_zone_id},
              {"DbClusterResourceId", c.resource_id},
              {"BackupRetentionPeriod", c.backup_retention_period},
              {"MultiAZ", c.multi_az},
              {"StorageEncrypted", c.storage_encrypted},
              {"DeletionProtection", c.deletion_protection},
              {"ClusterCreateTime", IsoTime(c.create_time)},
              {"LatestRestorableTime", IsoTime(c.latest_restorable_time)},
              {"Tags", TagsToJson(c.tags)},
              {"Omit", OmitToJson(c.omit)}};
}

Result<DocdbCluster> ClusterFromJson(const Json& j) {
  return FromJson<DocdbCluster>(j, "cluster", [&](DocdbCluster& c) {
    c.identifier = j.value("DBClusterIdentifier", c.identifier);
    if (c.identifier.empty()) return Error("no DBClusterIdentifier");
    c.arn = j.value("DBClusterArn", c.arn);
    c.status = j.value("Status", c.status);
    c.engine = j.value("Engine", c.engine);
    c.engine_version = j.value("EngineVersion", c.engine_version);
    c.endpoint = j.value("Endpoint", c.endpoint);
    c.reader_endpoint = j.value("ReaderEndpoint", c.reader_endpoint);
    c.port = j.value("Port", c.port);
    c.master_username = j.value("MasterUsername", c.master_username);
    c.parameter_group = j.value("DBClusterParameterGroup", c.parameter_group);
    c.subnet_group = j.value("DBSubnetGroup", c.subnet_group);
    c.hosted_zone_id = j.value("HostedZoneId", c.hosted_zone_id);
    c.resource_id = j.value("DbClusterResourceId", c.resource_id);
    c.backup_retention_period =
        j.value("BackupRetentionPeriod", c.backup_retention_period);
    c.multi_az = j.value("MultiAZ", c.multi_az);
    c.storage_encrypted = j.value("StorageEncrypted", c.storage_encrypted);
    c.deletion_protection =
        j.value("DeletionProtection", c.deletion_protection);
    OX_RETURN_IF_ERROR(ReadTime(j, "ClusterCreateTime", c.create_time));
    OX_RETURN_IF_ERROR(
        ReadTime(j, "LatestRestorableTime", c.latest_restorable_time));
    return ReadTagsAndOmit(j, c.tags, c.omit);
  });
}

Json InstanceToJson(const DocdbInstance& i) {
  return Json{{"DBInstanceIdentifier", i.identifier},
              {"DBClusterIdentifier", i.cluster},
              {"DBInstanceArn", i.arn},
              {"DBInstanceStatus", i.status},
              {"DBInstanceClass", i.instance_class},
              {"Engine", i.engine},
              {"EngineVersion", i.engine_version},
              {"Address", i.address},
              {"Port", i.port},
              {"AvailabilityZone", i.availability_zone},
              {"IsClusterWriter", i.writer},
              {"PromotionTier", i.promotion_tier},
              {"DbiResourceId", i.resource_id},
              {"InstanceCreateTime", IsoTime(i.create_time)},
              {"Tags", TagsToJson(i.tags)},
              {"Omit", OmitToJson(i.omit)}};
}

Result<DocdbInstance> InstanceFromJson(const Json& j) {
  return FromJson<DocdbInstance>(j, "instance", [&](DocdbInstance& i) {
    i.identifier = j.value("DBInstanceIdentifier", i.identifier);
    if (i.identifier.empty()) return Error("no DBInstanceIdentifier");
    i.cluster = j.value("DBClusterIdentifier", i.cluster);
    i.arn = j.value("DBInstanceArn", i.arn);
    i.status = j.value("DBInstanceStatus", i.status);
    i.instance_class = j.value("DBInstanceClass", i.instance_class);
    i.engine = j.value("Engine", i.engine);
    i.engine_version = j.value("EngineVersion", i.engine_version);
    i.address = j.value("Address", i.address);
    i.port = j.value("Port", i.port);
    i.availability_zone = j.value("AvailabilityZone", i.availability_zone);
    i.writer = j.value("IsClusterWriter", i.writer);
    i.promotion_tier = j.value("PromotionTier", i.promotion_tier);
    i.resource_id = j.value("DbiResourceId", i.resource_id);
    OX_RETURN_IF_ERROR(ReadTime(j, "InstanceCreateTime", i.create_time));
    return ReadTagsAndOmit(j, i.tags, i.omit);
  });
}

Json ParameterToJson(const SsmParameter& p) {
  return Json{{"Name", p.name},
              {"Value", p.value},
              {"Type", p.type},
              {"Version", p.version},
              {"LastModifiedDate", UnixMillis(p.last_modified) / 1000.0},
              {"DataType", p.data_type}};
}

Result<SsmParameter> ParameterFromJson(const Json& j) {
  return FromJson<SsmParameter>(j, "parameter", [&](SsmParameter& p) {
    p.name = j.value("Name", p.name);
    if (p.name.empty()) return Error("no Name");
    p.value = j.value("Value", p.value);
    p.type = j.value("Type", p.type);
    if (p.type != "String" && p.type != "StringList" &&
        p.type != "SecureString") {
      return Errorf("bad Type {:?}", p.type);
    }
    p.version = j.value("Version", p.version);
    if (j.contains("LastModifiedDate")) {
      p.last_modified =
          TimePoint(std::chrono::milliseconds(static_cast<int64_t>(
              j.at("LastModifiedDate").get<double>() * 1000 + 0.5)));
    }
    p.data_type = j.value("DataType", p.data_type);
    return Error();
  });
}

Json CloudFaultToJson(const CloudFault& f) {
  return Json{{"operation", f.operation},
              {"status", f.status},
              {"code", f.code},
              {"message", f.message},
              {"times", f.times}};
}

Result<CloudFault> CloudFaultFromJson(const Json& j) {
  return FromJson<CloudFault>(j, "cloud fault", [&](CloudFault& f) {
    f.operation = j.value("operation", f.operation);
    f.status = j.value("status", f.status);
    f.code = j.value("code", f.code);
    f.message = j.value("message", f.message);
    f.times = j.value("times", f.times);
    if (f.code.empty()) return Error("no code");
    if (f.status < 300 || f.status > 599) {
      return Errorf("status {} is not an error", f.status);
    }
    return Error();
  });
}

Json CallToJson(const CloudCall& c) {
  return Json{{"seq", c.seq},
              {"service", c.service},
              {"operation", c.operation},
              {"accessKeyId", c.access_key_id},
              {"region", c.region},
              {"sessionToken", c.session_token},
              {"input", c.input},
              {"status", c.status},
              {"errorCode", c.error_code},
              {"requestId", c.request_id}};
}

CloudService::Request CloudService::Classify(const Call& call) {
  Request req;
  req.auth = ParseAuthorization(call.Header("Authorization"));
  const std::string target = call.Header("X-Amz-Target");
  if (!target.empty()) {
    req.service = "ssm";
    req.operation = target.starts_with(kSsmTargetPrefix)
                        ? target.substr(sizeof(kSsmTargetPrefix) - 1)
                        : target;
    req.json = Json::parse(call.body, nullptr, /*allow_exceptions=*/false);
    return req;
  }
  req.form = ParseForm(call.body);
  req.operation = req.Field("Action");
  const bool sts_action = req.operation == "AssumeRole" ||
                          req.operation == "AssumeRoleWithWebIdentity" ||
                          req.operation == "GetCallerIdentity";
  req.service =
      sts_action || (req.auth && req.auth->service == "sts") ? "sts" : "docdb";
  return req;
}

CloudService::CloudService(CloudOptions options)
    : options_(std::move(options)) {
  MutexLock lock(mu_);
  SeedLocked();
}

void CloudService::SeedLocked() {
  clusters_.clear();
  instances_.clear();
  parameters_.clear();
  keys_.clear();
  issued_.clear();
  for (const auto& c : options_.clusters) {
    clusters_[Lower(c.identifier)] = Complete(c);
  }
  for (const auto& i : options_.instances) {
    instances_[Lower(i.identifier)] = Complete(i);
  }
  for (const auto& p : options_.parameters) {
    SsmParameter stored = p;
    if (Unset(stored.last_modified)) stored.last_modified = kParameterModified;
    parameters_[p.name] = std::move(stored);
  }
  for (const auto& k : options_.credentials) keys_[k.AccessKeyId] = k;
}

void CloudService::Reset() {
  MutexLock lock(mu_);
  SeedLocked();
  faults_.clear();
  calls_.clear();
}

DocdbCluster CloudService::Complete(DocdbCluster c) const {
  const Partition part = PartitionOf(options_.region);
  const std::string suffix =
      DerivedChars(options_.account + "/" + options_.region, 12, kLowerAlnum);
  if (c.arn.empty()) {
    c.arn = fmt::format("arn:{}:rds:{}:{}:cluster:{}", part.name,
                        options_.region, options_.account, c.identifier);
  }
  if (c.endpoint.empty()) {
    c.endpoint = fmt::format("{}.cluster-{}.{}.docdb.{}", c.identifier, suffix,
                             options_.region, part.dns_suffix);
  }
  if (c.reader_endpoint.empty()) {
    c.reader_endpoint =
        fmt::format("{}.cluster-ro-{}.{}.docdb.{}", c.identifier, suffix,
                    options_.region, part.dns_suffix);
  }
  if (c.resource_id.empty()) {
    c.resource_id = "cluster-" + DerivedChars(c.arn, 26, kUpperAlnum);
  }
  if (Unset(c.create_time)) c.create_time = kClusterCreated;
  if (Unset(c.latest_restorable_time)) {
    c.latest_restorable_time = kLatestRestorable;
  }
  return c;
}

DocdbInstance CloudService::Complete(DocdbInstance i) const {
  const Partition part = PartitionOf(options_.region);
  const std::string suffix =
      DerivedChars(options_.account + "/" + options_.region, 12, kLowerAlnum);
  if (i.arn.empty()) {
    i.arn = fmt::format("arn:{}:rds:{}:{}:db:{}", part.name, options_.region,
                        options_.account, i.identifier);
  }
  if (i.address.empty()) {
    i.address = fmt::format("{}.{}.{}.docdb.{}", i.identifier, suffix,
                            options_.region, part.dns_suffix);
  }
  if (i.availability_zone.empty()) i.availability_zone = options_.region + "a";
  if (i.resource_id.empty()) {
    i.resource_id = "db-" + DerivedChars(i.arn, 26, kUpperAlnum);
  }
  if (Unset(i.create_time)) i.create_time = kInstanceCreated;
  return i;
}

std::string CloudService::PutCluster(DocdbCluster cluster) {
  DocdbCluster c = Complete(std::move(cluster));
  std::string arn = c.arn;
  MutexLock lock(mu_);
  clusters_[Lower(c.identifier)] = std::move(c);
  return arn;
}

bool CloudService::RemoveCluster(const std::string& id_or_arn) {
  MutexLock lock(mu_);
  for (auto it = clusters_.begin(); it != clusters_.end(); ++it) {
    if (IEquals(it->second.identifier, id_or_arn) ||
        IEquals(it->second.arn, id_or_arn)) {
      clusters_.erase(it);
      return true;
    }
  }
  return false;
}

std::string CloudService::PutInstance(DocdbInstance instance) {
  DocdbInstance i = Complete(std::move(instance));
  std::string arn = i.arn;
  MutexLock lock(mu_);
  instances_[Lower(i.identifier)] = std::move(i);
  return arn;
}

bool CloudService::RemoveInstance(const std::string& id_or_arn) {
  MutexLock lock(mu_);
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    if (IEquals(it->second.identifier, id_or_arn) ||
        IEquals(it->second.arn, id_or_arn)) {
      instances_.erase(it);
      return true;
    }
  }
  return false;
}

std::string CloudService::SeedCluster(const std::string& id, int instances,
                                      std::vector<CloudTag> tags) {
  CloudOptions seeds = options_;
  seeds.clusters.clear();
  seeds.instances.clear();
  AddClusterSeed(seeds, id, instances, std::move(tags));
  for (auto& i : seeds.instances) PutInstance(std::move(i));
  return PutCluster(std::move(seeds.clusters.front()));
}

Error CloudService::SetTags(const std::string& arn,
                            std::vector<CloudTag> tags) {
  MutexLock lock(mu_);
  for (auto& [key, c] : clusters_) {
    if (IEquals(c.arn, arn)) {
      c.tags = std::move(tags);
      return Error();
    }
  }
  for (auto& [key, i] : instances_) {
    if (IEquals(i.arn, arn)) {
      i.tags = std::move(tags);
      return Error();
    }
  }
  return Error(fmt::format("no cluster or instance with ARN {}", arn),
               ErrorKind::kNotFound);
}

void CloudService::PutParameter(SsmParameter parameter) {
  if (Unset(parameter.last_modified)) {
    parameter.last_modified = kParameterModified;
  }
  MutexLock lock(mu_);
  parameters_[parameter.name] = std::move(parameter);
}

bool CloudService::RemoveParameter(const std::string& name) {
  MutexLock lock(mu_);
  return parameters_.erase(name) > 0;
}

void CloudService::AddCredentials(cloud::Credentials credentials) {
  MutexLock lock(mu_);
  keys_[credentials.AccessKeyId] = std::move(credentials);
}

uint64_t CloudService::AddFault(CloudFault fault) {
  MutexLock lock(mu_);
  const uint64_t id = next_fault_id_++;
  faults_.emplace_back(id, std::move(fault));
  return id;
}

void CloudService::ClearFaults() {
  MutexLock lock(mu_);
  faults_.clear();
}

std::optional<CloudFault> CloudService::TakeFault(
    const std::string& operation) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    CloudFault& f = it->second;
    if (!f.operation.empty() && f.operation != operation) continue;
    CloudFault taken = f;
    if (f.times > 0 && --f.times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<DocdbCluster> CloudService::Cluster(
    const std::string& id_or_arn) const {
  MutexLock lock(mu_);
  for (const auto& [key, c] : clusters_) {
    if (IEquals(c.identifier, id_or_arn) || IEquals(c.arn, id_or_arn)) {
      return c;
    }
  }
  return std::nullopt;
}

std::vector<DocdbCluster> CloudService::Clusters() const {
  MutexLock lock(mu_);
  std::vector<DocdbCluster> out;
  for (const auto& [key, c] : clusters_) out.push_back(c);
  return out;
}

std::vector<DocdbInstance> CloudService::Instances() const {
  MutexLock lock(mu_);
  std::vector<DocdbInstance> out;
  for (const auto& [key, i] : instances_) out.push_back(i);
  return out;
}

std::vector<SsmParameter> CloudService::Parameters() const {
  MutexLock lock(mu_);
  std::vector<SsmParameter> out;
  for (const auto& [name, p] : parameters_) out.push_back(p);
  return out;
}

std::vector<cloud::Credentials> CloudService::IssuedCredentials() const {
  MutexLock lock(mu_);
  return issued_;
}

std::vector<CloudCall> CloudService::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

void CloudService::ClearCalls() {
  MutexLock lock(mu_);
  calls_.clear();
}

Json CloudService::State() const {
  MutexLock lock(mu_);
  Json clusters = Json::array(), instances = Json::array(),
       parameters = Json::array(), keys = Json::array(), faults = Json::array(),
       calls = Json::array();
  for (const auto& [k, c] : clusters_) clusters.push_back(ClusterToJson(c));
  for (const auto& [k, i] : instances_) instances.push_back(InstanceToJson(i));
  for (const auto& [k, p] : parameters_) {
    parameters.push_back(ParameterToJson(p));
  }
  // Access key ids only: the state is for looking at, secrets stay inside.
  for (const auto& [id, c] : keys_) keys.push_back(id);
  for (const auto& [id, f] : faults_) {
    Json j = CloudFaultToJson(f);
    j["id"] = id;
    faults.push_back(std::move(j));
  }
  for (const auto& c : calls_) calls.push_back(CallToJson(c));
  return Json{{"clusters", std::move(clusters)},
              {"instances", std::move(instances)},
              {"parameters", std::move(parameters)},
              {"accessKeyIds", std::move(keys)},
              {"faults", std::move(faults)},
              {"calls", std::move(calls)}};
}

std::string CloudService::FaultTarget(const Call& call) const {
  if (call.method != "POST" || call.path != "/") return "";
  const Request req = Classify(call);
  return fmt::format("/cloud/{}/{}", req.service, req.operation);
}

bool CloudService::Authenticate(const Call& call, Request& req,
                                Answer& answer) {
  // The SDKs send the web-identity exchange unsigned: the token is the
  // proof.
  if (req.service == "sts" && req.operation == "AssumeRoleWithWebIdentity") {
    return true;
  }
  if (!options_.check_signatures) return true;
  const bool json = req.service == "ssm";
  auto refuse = [&](const char* query_code, int query_status,
                    const char* json_code, std::string message) {
    if (json) {
      answer.Fail(400, json_code, std::move(message));
    } else {
      answer.Fail(query_status, query_code, std::move(message));
    }
    return false;
  };

  if (call.Header("Authorization").empty()) {
    return refuse("MissingAuthenticationToken", 403,
                  "MissingAuthenticationTokenException",
                  "Request is missing Authentication Token");
  }
  if (!req.auth) {
    return refuse("IncompleteSignature", 400, "IncompleteSignatureException",
                  "Authorization header requires 'Credential', 'Signature' "
                  "and 'SignedHeaders' parameters.");
  }
  const AuthHeader& auth = *req.auth;
  const std::string amz_date = call.Header("X-Amz-Date");
  const auto signed_at = ParseAmzDate(amz_date);
  if (!signed_at) {
    return refuse("IncompleteSignature", 400, "IncompleteSignatureException",
                  "Authorization header requires existence of either a "
                  "'X-Amz-Date' or a 'Date' header.");
  }
  std::optional<cloud::Credentials> creds;
  {
    MutexLock lock(mu_);
    if (auto it = keys_.find(auth.access_key); it != keys_.end()) {
      creds = it->second;
    }
  }
  if (!creds || call.Header("X-Amz-Security-Token") != creds->SessionToken) {
    return refuse("InvalidClientTokenId", 403, "UnrecognizedClientException",
                  kInvalidToken);
  }
  const auto now = std::chrono::system_clock::now();
  if (creds->Expiration && *creds->Expiration <= now) {
    return refuse("ExpiredToken", 403, "ExpiredTokenException", kExpiredToken);
  }
  const std::string expected = req.SigningName();
  if (auth.service != expected || auth.terminator != "aws4_request") {
    return refuse(
        "SignatureDoesNotMatch", 403, "InvalidSignatureException",
        fmt::format("Credential should be scoped to correct service: '{}'. ",
                    expected));
  }
  if (auth.date != amz_date.substr(0, 8)) {
    return refuse(
        "SignatureDoesNotMatch", 403, "InvalidSignatureException",
        fmt::format("Date in Credential scope does not match YYYYMMDD from "
                    "ISO-8601 version of date from HTTP: '{}' != '{}', from "
                    "'{}'.",
                    auth.date, amz_date.substr(0, 8), amz_date));
  }
  const auto skew = options_.max_clock_skew;
  if (skew.count() > 0 && *signed_at < now - skew) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  fmt::format("Signature expired: {} is now earlier than {} "
                              "({} - {} min.)",
                              amz_date, AmzDate(now - skew), AmzDate(now),
                              skew.count() / 60));
  }
  if (skew.count() > 0 && *signed_at > now + skew) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  fmt::format("Signature not yet current: {} is still later "
                              "than {} ({} + {} min.)",
                              amz_date, AmzDate(now + skew), AmzDate(now),
                              skew.count() / 60));
  }

  // The request again, with only the headers the client says it signed,
  // signed again with the secret we know.
  net::Request signed_req;
  signed_req.method = call.method;
  auto url = net::ParseUrl("http://" + call.Header("Host") + call.target);
  if (!url) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  kBadSignature);
  }
  signed_req.url = std::move(*url);
  for (std::string_view name : Split(auth.signed_headers, ';')) {
    if (name == "host") continue;  // taken from the URL
    for (const auto& [k, v] : call.headers) {
      if (IEquals(k, name)) {
        signed_req.headers.push_back({net::CanonicalHeaderKey(k), v});
      }
    }
  }
  signed_req.body = call.body;
  const cloud::Signature sig = cloud::ComputeSignature(
      signed_req, *creds,
      {.region = auth.region, .service = expected, .time = *signed_at});
  const auto ours = ParseAuthorization(sig.authorization);
  if (!ours || ours->signed_headers != auth.signed_headers ||
      ours->signature != auth.signature) {
    return refuse("SignatureDoesNotMatch", 403, "InvalidSignatureException",
                  kBadSignature);
  }
  return true;
}

void CloudService::Serve(const Call& call, Reply& reply) {
  Request req = Classify(call);
  Answer answer;
  if (Authenticate(call, req, answer)) {
    MutexLock lock(mu_);
    const std::string& op = req.operation;
    const bool query = req.service != "ssm";
    if (auto fault = TakeFault(op)) {
      answer.Fail(fault->status, fault->code, fault->message);
    } else if (!query) {
      if (!req.json.is_object()) {
        answer.Fail(400, "SerializationException",
                    "The request body is not a JSON object");
      } else if (op == "GetParametersByPath") {
        GetParametersByPath(req, answer);
      } else {
        answer.Fail(400, "UnknownOperationException", "");
      }
    } else if (op.empty()) {
      answer.Fail(400, "MissingAction",
                  "The request must contain the parameter Action");
    } else if (const std::string version = req.Field("Version");
               version !=
               (req.service == "sts" ? kStsVersion : kDocdbVersion)) {
      answer.Fail(
          400, "InvalidAction",
          fmt::format("Could not find operation {} for version {}", op,
                      version.empty() ? "NO_VERSION_SPECIFIED" : version));
    } else if (req.service == "docdb" && op == "DescribeDBClusters") {
      DescribeClusters(req, answer);
    } else if (req.service == "docdb" && op == "DescribeDBInstances") {
      DescribeInstances(req, answer);
    } else if (req.service == "docdb" && op == "ListTagsForResource") {
      ListTags(req, answer);
    } else if (req.service == "sts" &&
               (op == "AssumeRole" || op == "AssumeRoleWithWebIdentity")) {
      AssumeRole(req, answer);
    } else {
      answer.Fail(400, "InvalidAction",
                  fmt::format("The action {} is not valid for this web "
                              "service.",
                              op));
    }
  }

  reply.headers.emplace_back("x-amzn-RequestId", answer.request_id);
  reply.status = answer.status;
  if (req.service == "ssm") {
    reply.content_type = kSsmContentType;
    if (answer.failed()) {
      Json body = {{"__type", CoralPrefixed(answer.code)
                                  ? "com.amazon.coral.service#" + answer.code
                                  : answer.code}};
      if (!answer.message.empty()) body["message"] = answer.message;
      reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      reply.body = std::move(answer.body);
    }
  } else {
    reply.content_type = "text/xml";
    if (answer.failed()) {
      pugi::xml_document doc;
      pugi::xml_node root = doc.append_child("ErrorResponse");
      root.append_attribute("xmlns") =
          req.service == "sts" ? kStsNamespace : kRdsNamespace;
      pugi::xml_node error = root.append_child("Error");
      Add(error, "Type", answer.status >= 500 ? "Receiver" : "Sender");
      Add(error, "Code", answer.code);
      Add(error, "Message", answer.message);
      Add(root, "RequestId", answer.request_id);
      reply.body = XmlText(doc);
    } else {
      reply.body = std::move(answer.body);
    }
  }

  CloudCall record;
  record.service = req.service;
  record.operation = req.operation;
  if (req.auth) {
    record.access_key_id = req.auth->access_key;
    record.region = req.auth->region;
  }
  record.session_token = !call.Header("X-Amz-Security-Token").empty();
  if (req.service == "ssm") {
    record.input = req.json.is_discarded() ? Json(call.body) : req.json;
  } else {
    record.input = Json::object();
    for (const auto& [k, v] : req.form) record.input[k] = v;
  }
  record.status = answer.status;
  record.error_code = answer.code;
  record.request_id = answer.request_id;
  MutexLock lock(mu_);
  record.seq = next_seq_++;
  calls_.push_back(std::move(record));
  if (calls_.size() > kMaxCalls) calls_.erase(calls_.begin());
}

namespace {

// MaxRecords (20..100, default 100) and Marker of the Describe operations:
// the offset of the page and its size. False after failing `answer`.
template <typename Req, typename Ans>
bool PageOf(const Req& req, const std::string& scope, size_t cap,
            size_t& offset, size_t& size, Ans& answer) {
  size = 100;
  if (req.Has("MaxRecords")) {
    const std::string text = req.Field("MaxRecords");
    auto n = ParseInt(text);
    if (!n) {
      answer.Fail(400, "InvalidParameterValue",
                  fmt::format("Invalid value {} for MaxRecords", text));
      return false;
    }
    if (*n < 20 || *n > 100) {
      answer.Fail(400, "InvalidParameterValue",
                  fmt::format("Invalid value {} for MaxRecords. Must be "
                              "between 20 and 100",
                              *n));
      return false;
    }
    size = static_cast<size_t>(*n);
  }
  if (cap > 0) size = std::min(size, cap);
  offset = 0;
  if (req.Has("Marker")) {
    auto at = ReadPageToken(req.Field("Marker"), scope);
    if (!at) {
      answer.Fail(400, "InvalidParameterValue", "Invalid marker");
      return false;
    }
    offset = *at;
  }
  return true;
}

}  // namespace

void CloudService::DescribeClusters(const Request& req, Answer& answer) {
  size_t offset = 0, size = 0;
  if (!PageOf(req, "DescribeDBClusters", options_.docdb_page_size, offset, size,
              answer)) {
    return;
  }
  auto filters = ParseFilters(req.form, {"db-cluster-id", "engine"});
  if (!filters) {
    return answer.Fail(400, "InvalidParameterValue", filters.error().message());
  }
  const std::string id = req.Field("DBClusterIdentifier");
  std::vector<const DocdbCluster*> found;
  bool id_known = false;
  for (const auto& [key, c] : clusters_) {
    if (!id.empty()) {
      if (!IEquals(c.identifier, id) && !IEquals(c.arn, id)) continue;
      id_known = true;
    }
    bool pass = true;
    for (const Filter& f : *filters) {
      if (f.name == "db-cluster-id") {
        pass = pass && AnyMatches(f.values, {c.identifier, c.arn});
      } else {  // engine
        pass = pass && AnyMatches(f.values, {c.engine});
      }
    }
    if (pass) found.push_back(&c);
  }
  if (!id.empty() && !id_known) {
    return answer.Fail(404, "DBClusterNotFoundFault",
                       fmt::format("DBCluster {} not found.", id));
  }

  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kRdsNamespace, "DescribeDBClusters", answer.request_id);
  if (offset + size < found.size()) {
    Add(result, "Marker", PageToken("DescribeDBClusters", offset + size));
  }
  pugi::xml_node list = result.append_child("DBClusters");
  for (size_t n = offset; n < found.size() && n < offset + size; ++n) {
    const DocdbCluster& c = *found[n];
    pugi::xml_node x = list.append_child("DBCluster");
    auto add = [&](const char* name) {
      return c.omit.contains(name) ? pugi::xml_node() : x.append_child(name);
    };
    auto text = [&](const char* name, const std::string& value) {
      if (auto node = add(name)) node.text().set(value.c_str());
    };
    if (auto zones = add("AvailabilityZones")) {
      for (char z : {'a', 'b', 'c'}) {
        Add(zones, "AvailabilityZone", options_.region + z);
      }
    }
    text("BackupRetentionPeriod", std::to_string(c.backup_retention_period));
    text("DBClusterIdentifier", c.identifier);
    text("DBClusterParameterGroup", c.parameter_group);
    text("DBSubnetGroup", c.subnet_group);
    text("Status", c.status);
    text("EarliestRestorableTime", IsoTime(c.create_time));
    text("Endpoint", c.endpoint);
    text("ReaderEndpoint", c.reader_endpoint);
    text("MultiAZ", Bool(c.multi_az));
    text("Engine", c.engine);
    text("EngineVersion", c.engine_version);
    text("LatestRestorableTime", IsoTime(c.latest_restorable_time));
    text("Port", std::to_string(c.port));
    text("MasterUsername", c.master_username);
    text("PreferredBackupWindow", "07:00-07:30");
    text("PreferredMaintenanceWindow", "sun:09:05-sun:09:35");
    add("ReadReplicaIdentifiers");
    if (auto members = add("DBClusterMembers")) {
      for (const auto& [k, i] : instances_) {
        if (!IEquals(i.cluster, c.identifier)) continue;
        pugi::xml_node m = members.append_child("DBClusterMember");
        Add(m, "DBInstanceIdentifier", i.identifier);
        Add(m, "IsClusterWriter", Bool(i.writer));
        Add(m, "DBClusterParameterGroupStatus", "in-sync");
        Add(m, "PromotionTier", i.promotion_tier);
      }
    }
    if (auto groups = add("VpcSecurityGroups")) {
      pugi::xml_node g = groups.append_child("VpcSecurityGroupMembership");
      Add(g, "VpcSecurityGroupId", "sg-0123456789abcdef0");
      Add(g, "Status", "active");
    }
    text("HostedZoneId", c.hosted_zone_id);
    text("StorageEncrypted", Bool(c.storage_encrypted));
    if (c.storage_encrypted) {
      text("KmsKeyId", fmt::format("arn:{}:kms:{}:{}:key/"
                                   "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d",
                                   PartitionOf(options_.region).name,
                                   options_.region, options_.account));
    }
    text("DbClusterResourceId", c.resource_id);
    text("DBClusterArn", c.arn);
    add("AssociatedRoles");
    text("ClusterCreateTime", IsoTime(c.create_time));
    if (auto logs = add("EnabledCloudwatchLogsExports")) {
      Add(logs, "member", "audit");
      Add(logs, "member", "profiler");
    }
    text("DeletionProtection", Bool(c.deletion_protection));
    // Newer than the 2014-10-31 model: clients must skip what they do not
    // know, as they must with the real service.
    text("StorageType", "standard");
  }
  answer.body = XmlText(doc);
}

void CloudService::DescribeInstances(const Request& req, Answer& answer) {
  size_t offset = 0, size = 0;
  if (!PageOf(req, "DescribeDBInstances", options_.docdb_page_size, offset,
              size, answer)) {
    return;
  }
  auto filters = ParseFilters(req.form, {"db-cluster-id", "db-instance-id"});
  if (!filters) {
    return answer.Fail(400, "InvalidParameterValue", filters.error().message());
  }
  const Partition part = PartitionOf(options_.region);
  const std::string id = req.Field("DBInstanceIdentifier");
  std::vector<const DocdbInstance*> found;
  bool id_known = false;
  for (const auto& [key, i] : instances_) {
    if (!id.empty()) {
      if (!IEquals(i.identifier, id) && !IEquals(i.arn, id)) continue;
      id_known = true;
    }
    // The owning cluster's ARN, also when the cluster is not stored.
    auto owner = clusters_.find(Lower(i.cluster));
    const std::string cluster_arn =
        owner != clusters_.end()
            ? owner->second.arn
            : fmt::format("arn:{}:rds:{}:{}:cluster:{}", part.name,
                          options_.region, options_.account, i.cluster);
    bool pass = true;
    for (const Filter& f : *filters) {
      if (f.name == "db-cluster-id") {
        pass = pass && AnyMatches(f.values, {i.cluster, cluster_arn});
      } else {  // db-instance-id
        pass = pass && AnyMatches(f.values, {i.identifier, i.arn});
      }
    }
    if (pass) found.push_back(&i);
  }
  if (!id.empty() && !id_known) {
    return answer.Fail(404, "DBInstanceNotFound",
                       fmt::format("DBInstance {} not found.", id));
  }

  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kRdsNamespace, "DescribeDBInstances", answer.request_id);
  if (offset + size < found.size()) {
    Add(result, "Marker", PageToken("DescribeDBInstances", offset + size));
  }
  pugi::xml_node list = result.append_child("DBInstances");
  for (size_t n = offset; n < found.size() && n < offset + size; ++n) {
    const DocdbInstance& i = *found[n];
    auto owner = clusters_.find(Lower(i.cluster));
    const DocdbCluster* cluster =
        owner == clusters_.end() ? nullptr : &owner->second;
    pugi::xml_node x = list.append_child("DBInstance");
    auto add = [&](const char* name) {
      return i.omit.contains(name) ? pugi::xml_node() : x.append_child(name);
    };
    auto text = [&](const char* name, const std::string& value) {
      if (auto node = add(name)) node.text().set(value.c_str());
    };
    text("DBInstanceIdentifier", i.identifier);
    text("DBInstanceClass", i.instance_class);
    text("Engine", i.engine);
    text("DBInstanceStatus", i.status);
    if (auto ep = add("Endpoint")) {
      Add(ep, "Address", i.address);
      Add(ep, "Port", i.port);
      Add(ep, "HostedZoneId", "ZNKXH85TT8WVW");
    }
    text("InstanceCreateTime", IsoTime(i.create_time));
    text("PreferredBackupWindow", "07:00-07:30");
    text("BackupRetentionPeriod",
         std::to_string(cluster ? cluster->backup_retention_period : 1));
    if (auto groups = add("VpcSecurityGroups")) {
      pugi::xml_node g = groups.append_child("VpcSecurityGroupMembership");
      Add(g, "VpcSecurityGroupId", "sg-0123456789abcdef0");
      Add(g, "Status", "active");
    }
    text("AvailabilityZone", i.availability_zone);
    if (auto group = add("DBSubnetGroup")) {
      Add(group, "DBSubnetGroupName", "default");
      Add(group, "DBSubnetGroupDescription", "default");
      Add(group, "VpcId", "vpc-0a1b2c3d4e5f6a7b8");
      Add(group, "SubnetGroupStatus", "Complete");
      pugi::xml_node subnets = group.append_child("Subnets");
      for (char z : {'a', 'b'}) {
        pugi::xml_node s = subnets.append_child("Subnet");
        Add(s, "SubnetIdentifier", fmt::format("subnet-0a1b2c3d4e5f6a7b{}", z));
        Add(s.append_child("SubnetAvailabilityZone"), "Name",
            options_.region + z);
        Add(s, "SubnetStatus", "Active");
      }
    }
    text("PreferredMaintenanceWindow", "tue:04:17-tue:04:47");
    add("PendingModifiedValues");
    text("EngineVersion", i.engine_version);
    text("AutoMinorVersionUpgrade", "true");
    text("PubliclyAccessible", "false");
    text("DBClusterIdentifier", i.cluster);
    const bool encrypted = cluster ? cluster->storage_encrypted : true;
    text("StorageEncrypted", Bool(encrypted));
    text("DbiResourceId", i.resource_id);
    text("CACertificateIdentifier", "rds-ca-rsa2048-g1");
    text("CopyTagsToSnapshot", "false");
    text("PromotionTier", std::to_string(i.promotion_tier));
    text("DBInstanceArn", i.arn);
    // Not in the 2014-10-31 model, as the real service sends it.
    if (auto cert = add("CertificateDetails")) {
      Add(cert, "CAIdentifier", "rds-ca-rsa2048-g1");
      Add(cert, "ValidTill", "2025-02-27T18:28:00Z");
    }
  }
  answer.body = XmlText(doc);
}

void CloudService::ListTags(const Request& req, Answer& answer) {
  if (!req.Has("ResourceName")) {
    return answer.Fail(400, "MissingParameter",
                       "The request must contain the parameter ResourceName");
  }
  const std::string name = req.Field("ResourceName");
  const std::vector<CloudTag>* tags = nullptr;
  for (const auto& [k, c] : clusters_) {
    if (IEquals(c.arn, name)) tags = &c.tags;
  }
  for (const auto& [k, i] : instances_) {
    if (IEquals(i.arn, name)) tags = &i.tags;
  }
  if (tags == nullptr) {
    const auto parts = Split(name, ':');
    if (parts.size() >= 7 && parts[0] == "arn" && parts[5] == "cluster") {
      return answer.Fail(404, "DBClusterNotFoundFault",
                         fmt::format("DBCluster {} not found.", name));
    }
    if (parts.size() >= 7 && parts[0] == "arn" && parts[5] == "db") {
      return answer.Fail(404, "DBInstanceNotFound",
                         fmt::format("DBInstance {} not found.", name));
    }
    return answer.Fail(400, "InvalidParameterValue",
                       fmt::format("Invalid resource name: {}", name));
  }
  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kRdsNamespace, "ListTagsForResource", answer.request_id);
  pugi::xml_node list = result.append_child("TagList");
  for (const CloudTag& t : *tags) {
    pugi::xml_node tag = list.append_child("Tag");
    Add(tag, "Key", t.key);
    Add(tag, "Value", t.value);
  }
  answer.body = XmlText(doc);
}

void CloudService::GetParametersByPath(const Request& req, Answer& answer) {
  const Json& in = req.json;
  auto type_error = [&](const char* field) {
    answer.Fail(400, "SerializationException",
                fmt::format("Unexpected value type for {}", field));
  };
  if (!in.contains("Path") || in.at("Path").is_null()) {
    return answer.Fail(400, "ValidationException",
                       "1 validation error detected: Value null at 'path' "
                       "failed to satisfy constraint: Member must not be null");
  }
  if (!in.at("Path").is_string()) return type_error("Path");
  const std::string path = in.at("Path").get<std::string>();
  if (path.empty() || path.size() > 2048) {
    return answer.Fail(
        400, "ValidationException",
        fmt::format("1 validation error detected: Value '{}' at 'path' failed "
                    "to satisfy constraint: Member must have length between "
                    "1 and 2048",
                    path));
  }
  if (!path.starts_with('/')) {
    return answer.Fail(400, "ValidationException",
                       "The parameter doesn't meet the parameter name "
                       "requirements. The parameter name must begin with a "
                       "forward slash \"/\" if it's hierarchical.");
  }
  bool recursive = false, decrypt = false;
  for (auto [field, into] : {std::pair{"Recursive", &recursive},
                             std::pair{"WithDecryption", &decrypt}}) {
    if (!in.contains(field) || in.at(field).is_null()) continue;
    if (!in.at(field).is_boolean()) return type_error(field);
    *into = in.at(field).get<bool>();
  }
  size_t size = 10;
  if (in.contains("MaxResults") && !in.at("MaxResults").is_null()) {
    if (!in.at("MaxResults").is_number_integer()) {
      return type_error("MaxResults");
    }
    const int64_t n = in.at("MaxResults").get<int64_t>();
    if (n < 1 || n > 10) {
      return answer.Fail(
          400, "ValidationException",
          fmt::format("1 validation error detected: Value '{}' at "
                      "'maxResults' failed to satisfy constraint: Member must "
                      "have value {}",
                      n,
                      n < 1 ? "greater than or equal to 1"
                            : "less than or equal to 10"));
    }
    size = static_cast<size_t>(n);
  }
  if (options_.ssm_page_size > 0) size = std::min(size, options_.ssm_page_size);

  // "/a" and "/a/" name the same folder.
  const std::string folder = path.size() > 1 && path.ends_with('/')
                                 ? path.substr(0, path.size() - 1)
                                 : path;
  const std::string base = folder == "/" ? "/" : folder + "/";
  const std::string scope = fmt::format("{}|{}", recursive ? "r" : "n", folder);
  std::optional<size_t> offset;
  if (in.contains("NextToken") && !in.at("NextToken").is_null()) {
    if (!in.at("NextToken").is_string()) return type_error("NextToken");
    offset = ReadPageToken(in.at("NextToken").get<std::string>(), scope);
    if (!offset) {
      return answer.Fail(400, "InvalidNextToken",
                         "The specified token isn't valid.");
    }
  }

  std::vector<const SsmParameter*> found;
  for (const auto& [name, p] : parameters_) {
    if (name.size() <= base.size() || !name.starts_with(base)) continue;
    if (!recursive && name.find('/', base.size()) != std::string::npos) {
      continue;
    }
    found.push_back(&p);
  }

  auto quote = [](const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  const Partition part = PartitionOf(options_.region);
  std::vector<std::string> items;
  size_t next = 0;
  if (!offset && options_.ssm_empty_first_page && !found.empty()) {
    next = 0;  // an empty page that still points at the first record
  } else {
    const size_t from = offset.value_or(0);
    for (size_t n = from; n < found.size() && n < from + size; ++n) {
      const SsmParameter& p = *found[n];
      std::string value = p.value;
      if (p.type == "SecureString" && !decrypt) {
        // Stands in for the KMS ciphertext the service answers.
        value = Base64Encode(std::string("\x01\x02\x02\x00", 4) +
                             DerivedChars(p.name, 16, kUpperAlnum) + p.value);
      }
      const std::string arn = fmt::format(
          "arn:{}:ssm:{}:{}:parameter{}{}", part.name, options_.region,
          options_.account, p.name.starts_with('/') ? "" : "/", p.name);
      items.push_back(fmt::format(
          R"({{"ARN":{},"DataType":{},"LastModifiedDate":{},"Name":{},)"
          R"("Type":{},"Value":{},"Version":{}}})",
          quote(arn), quote(p.data_type),
          JavaDouble(UnixMillis(p.last_modified) / 1000.0), quote(p.name),
          quote(p.type), quote(value), p.version));
    }
    next = from + size < found.size() ? from + size : 0;
  }
  const bool more = items.empty() ? !found.empty() && !offset : next != 0;
  std::string body = "{";
  if (more)
    body += fmt::format(R"("NextToken":{},)", quote(PageToken(scope, next)));
  body += fmt::format(R"("Parameters":[{}]}})", fmt::join(items, ","));
  answer.body = std::move(body);
}

void CloudService::AssumeRole(const Request& req, Answer& answer) {
  const bool web = req.operation == "AssumeRoleWithWebIdentity";
  std::vector<const char*> required = {"RoleArn", "RoleSessionName"};
  if (web) required.push_back("WebIdentityToken");
  for (const char* field : required) {
    if (req.Field(field).empty()) {
      return answer.Fail(
          400, "ValidationError",
          fmt::format("1 validation error detected: Value null at '{}{}' "
                      "failed to satisfy constraint: Member must not be null",
                      static_cast<char>(std::tolower(field[0])), field + 1));
    }
  }
  const std::string role = req.Field("RoleArn");
  const std::string session = req.Field("RoleSessionName");
  const auto role_parts = Split(role, ':');
  if (role_parts.size() != 6 || role_parts[0] != "arn" ||
      role_parts[2] != "iam" || !role_parts[5].starts_with("role/")) {
    return answer.Fail(400, "ValidationError",
                       fmt::format("{} is invalid", role));
  }
  int64_t duration = kDefaultStsDuration;
  if (req.Has("DurationSeconds")) {
    auto d = ParseInt(req.Field("DurationSeconds"));
    if (!d || *d < 900 || *d > 43200) {
      return answer.Fail(
          400, "ValidationError",
          fmt::format("1 validation error detected: Value '{}' at "
                      "'durationSeconds' failed to satisfy constraint: Member "
                      "must have value between 900 and 43200",
                      req.Field("DurationSeconds")));
    }
    duration = *d;
  }
  if (web && !options_.sts_web_identity_token.empty() &&
      req.Field("WebIdentityToken") != options_.sts_web_identity_token) {
    return answer.Fail(400, "InvalidIdentityToken",
                       "The web identity token that was passed could not be "
                       "validated by AWS. Get a new identity token from the "
                       "identity provider and then retry the request.");
  }
  if (!options_.sts_roles.empty()) {
    auto allowed = options_.sts_roles.find(role);
    const bool ok = allowed != options_.sts_roles.end() &&
                    (web || allowed->second.empty() ||
                     allowed->second == req.Field("ExternalId"));
    if (!ok) {
      const std::string who =
          req.auth ? fmt::format("arn:aws:iam::{}:user/{}", options_.account,
                                 req.auth->access_key)
                   : "web identity";
      return answer.Fail(
          403, "AccessDenied",
          fmt::format("User: {} is not authorized to perform: sts:{} on "
                      "resource: {}",
                      who, req.operation, role));
    }
  }

  cloud::Credentials issued;
  issued.AccessKeyId = "ASIA" + RandomChars(16, kUpperAlnum);
  issued.SecretAccessKey =
      RandomChars(40,
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                  "0123456789+/");
  // Session tokens hold "/", "+" and "=": they must survive headers and
  // the signature's canonical form unchanged.
  issued.SessionToken = "IQoJb3JpZ2luX2VjE" +
                        RandomChars(120, std::string_view(kBase64, 64)) + "==";
  const auto lifetime = options_.sts_lifetime.count() > 0
                            ? options_.sts_lifetime
                            : std::chrono::seconds(duration);
  issued.Expiration = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + lifetime);
  issued.Source = "sts";
  keys_[issued.AccessKeyId] = issued;
  issued_.push_back(issued);

  pugi::xml_document doc;
  pugi::xml_node result =
      Envelope(doc, kStsNamespace, req.operation, answer.request_id);
  pugi::xml_node creds = result.append_child("Credentials");
  Add(creds, "AccessKeyId", issued.AccessKeyId);
  Add(creds, "SecretAccessKey", issued.SecretAccessKey);
  Add(creds, "SessionToken", issued.SessionToken);
  Add(creds, "Expiration", IsoTime(*issued.Expiration));
  if (web) Add(result, "SubjectFromWebIdentityToken", "sandbox-subject");
  pugi::xml_node user = result.append_child("AssumedRoleUser");
  const std::string role_name = std::string(role_parts[5].substr(5));
  Add(user, "AssumedRoleId",
      fmt::format("AROA{}:{}", DerivedChars(role, 17, kUpperAlnum), session));
  Add(user, "Arn",
      fmt::format("arn:{}:sts::{}:assumed-role/{}/{}", role_parts[1],
                  role_parts[4], role_name, session));
  if (web) {
    Add(result, "Provider", "sandbox.identity.provider");
    Add(result, "Audience", "sts.amazonaws.com");
  } else {
    Add(result, "PackedPolicySize", int64_t{0});
  }
  answer.body = XmlText(doc);
}

void CloudService::Register(Router& router) {
  router.Add("POST", "/",
             [this](const Call& call, Reply& reply) { Serve(call, reply); });

  // Control handlers read JSON; a body they cannot read is a 400.
  auto control = [](auto fn) {
    return [fn](const Call& call, Reply& reply) {
      try {
        fn(call, reply);
      } catch (const nlohmann::json::exception& e) {
        reply.SetError(400, e.what());
      }
    };
  };
  auto body = [](const Call& call) {
    return Json::parse(call.body, nullptr, /*allow_exceptions=*/false);
  };
  const std::string root = "/_sandbox/cloud";
  router.Add("POST", root + "/clusters",
             control([this, body](const Call& call, Reply& reply) {
               auto c = ClusterFromJson(body(call));
               if (!c) return reply.SetError(400, c.error().message());
               reply.SetJson(200, Json{{"arn", PutCluster(std::move(*c))}});
             }));
  router.Add("DELETE", root + "/clusters/(.+)",
             [this](const Call& call, Reply& reply) {
               if (!RemoveCluster(call.match[1])) {
                 reply.SetError(404, "no such cluster");
               }
             });
  router.Add("POST", root + "/instances",
             control([this, body](const Call& call, Reply& reply) {
               auto i = InstanceFromJson(body(call));
               if (!i) return reply.SetError(400, i.error().message());
               reply.SetJson(200, Json{{"arn", PutInstance(std::move(*i))}});
             }));
  router.Add("DELETE", root + "/instances/(.+)",
             [this](const Call& call, Reply& reply) {
               if (!RemoveInstance(call.match[1])) {
                 reply.SetError(404, "no such instance");
               }
             });
  router.Add("PUT", root + "/tags",
             control([this, body](const Call& call, Reply& reply) {
               const Json j = body(call);
               if (!j.is_object()) {
                 return reply.SetError(400, "body is not a JSON object");
               }
               auto tags = TagsFromJson(j.value("Tags", Json::array()));
               if (!tags) return reply.SetError(400, tags.error().message());
               if (Error err =
                       SetTags(j.value("ResourceName", ""), std::move(*tags))) {
                 reply.SetError(404, err.message());
               }
             }));
  router.Add("POST", root + "/parameters",
             control([this, body](const Call& call, Reply& reply) {
               const Json j = body(call);
               std::vector<SsmParameter> list;
               for (const Json& item : j.is_array() ? j : Json::array({j})) {
                 auto p = ParameterFromJson(item);
                 if (!p) return reply.SetError(400, p.error().message());
                 list.push_back(std::move(*p));
               }
               for (auto& p : list) PutParameter(std::move(p));
             }));
  router.Add("DELETE", root + "/parameters",
             [this](const Call& call, Reply& reply) {
               if (!RemoveParameter(call.Param("name"))) {
                 reply.SetError(404, "no such parameter");
               }
             });
  router.Add("POST", root + "/credentials",
             control([this, body](const Call& call, Reply& reply) {
               const Json j = body(call);
               if (!j.is_object()) {
                 return reply.SetError(400, "body is not a JSON object");
               }
               cloud::Credentials c;
               c.AccessKeyId = j.value("AccessKeyId", "");
               c.SecretAccessKey = j.value("SecretAccessKey", "");
               c.SessionToken = j.value("SessionToken", "");
               if (j.contains("Expiration")) {
                 auto t = ParseIsoTime(j.at("Expiration").get<std::string>());
                 if (!t) return reply.SetError(400, t.error().message());
                 c.Expiration = *t;
               }
               if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
                 return reply.SetError(
                     400, "AccessKeyId and SecretAccessKey are required");
               }
               AddCredentials(std::move(c));
             }));
  router.Add("POST", root + "/fault",
             control([this, body](const Call& call, Reply& reply) {
               auto f = CloudFaultFromJson(body(call));
               if (!f) return reply.SetError(400, f.error().message());
               reply.SetJson(200, Json{{"id", AddFault(std::move(*f))}});
             }));
  router.Add("DELETE", root + "/faults",
             [this](const Call&, Reply&) { ClearFaults(); });
  router.Add("GET", root + "/calls", [this](const Call&, Reply& reply) {
    Json calls = Json::array();
    for (const auto& c : Calls()) calls.push_back(CallToJson(c));
    reply.SetJson(200, Json{{"calls", std::move(calls)}});
  });
}

}  // namespace ox::sandbox
