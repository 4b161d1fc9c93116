// The cloud's shared plumbing: how a request is classified, how answers
// are shaped, and the naming, time and paging helpers of cloud_wire.h.
#include "sandbox/cloud_wire.h"

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <sstream>

#include "core/strings.h"

namespace ox::sandbox {
namespace {

constexpr char kSsmTargetPrefix[] = "AmazonSSM.";
constexpr char kSsmContentType[] = "application/x-amz-json-1.1";

// JSON error types the service's front end answers with its namespace
// prefix; clients must strip it.
bool CoralPrefixed(std::string_view code) {
  return code == "UnrecognizedClientException" ||
         code == "ExpiredTokenException" ||
         code == "MissingAuthenticationTokenException" ||
         code == "UnknownOperationException" ||
         code == "SerializationException";
}

// FNV-1a: stable derived names (endpoints, resource ids) across runs.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are taken as unsigned so that one above 0x7F does not sign-extend into the high bits of
  // the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Reads the hash of `seed` as a number in base alphabet.size() and emits its digits, lowest first.
// The alphabet must not be empty, since its size is the divisor. A change to the hash or the digit
// order changes every name derived here.
std::string DerivedChars(std::string_view seed, size_t n,
                         std::string_view alphabet) {
  std::string out;
  uint64_t h = Fnv(seed);
  while (out.size() < n) {
    // A 64-bit hash yields at most 13 digits in a 36-letter alphabet. Once it is used up, the seed
    // is hashed again with the length so far, as in "seed/13", so longer names do not just repeat
    // the first letter.
    if (h == 0) h = Fnv(fmt::format("{}/{}", seed, out.size()));
    out.push_back(alphabet[h % alphabet.size()]);
    h /= alphabet.size();
  }
  return out;
}

std::string RandomChars(size_t n, std::string_view alphabet) {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng)]);
  return out;
}

std::string NewRequestId() {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string s = RandomChars(32, kHex);
  s[12] = '4';
  // Index 12 holds the UUID version and index 16 its variant, which must be 8, 9, a or b. Keeping
  // the low two bits of the random digit does that: 'f' is 15, 15 & 3 is 3, and kHex[11] is 'b'.
  s[16] = kHex[8 + (kHex.find(s[16]) & 3)];
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4),
                     s.substr(12, 4), s.substr(16, 4), s.substr(20));
}

TimePoint MakeTime(int y, unsigned mo, unsigned d, int h, int mi, int s,
                   int ms) {
  using namespace std::chrono;
  // The date counts as UTC. The time parts are added as durations, so hour 25 runs into the next
  // day, but the month must lie in 1 to 12.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
         seconds{s} + milliseconds{ms};
}

Partition PartitionOf(std::string_view region) {
  if (region.starts_with("cn-")) return {"aws-cn", "amazonaws.com.cn"};
  if (region.starts_with("us-gov-")) return {"aws-us-gov", "amazonaws.com"};
  return {"aws", "amazonaws.com"};
}

pugi::xml_node Add(pugi::xml_node parent, const char* name,
                   const std::string& text) {
  pugi::xml_node n = parent.append_child(name);
  // The text ends at its first NUL byte; pugixml escapes markup characters when the document is
  // saved.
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

pugi::xml_node Envelope(pugi::xml_document& doc, const char* ns,
                        const std::string& op, const std::string& request_id) {
  pugi::xml_node root = doc.append_child((op + "Response").c_str());
  root.append_attribute("xmlns") = ns;
  // The result element is appended before the metadata to fix their order, and callers fill it
  // afterwards. The returned handle points into `doc`, so it is usable only while `doc` lives.
  pugi::xml_node result = root.append_child((op + "Result").c_str());
  Add(root.append_child("ResponseMetadata"), "RequestId", request_id);
  return result;
}

std::string PageToken(std::string_view scope, size_t offset) {
  // The offset comes first because it cannot contain a bar, while the scope may: "20|a|b" still
  // splits into 20 and "a|b" at the first one.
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
  // A negative number would turn into a huge offset in the cast. There is no upper bound here, so
  // an offset can lie past the end of a listing that has shrunk.
  if (!offset || *offset < 0) return std::nullopt;
  return static_cast<size_t>(*offset);
}

CloudRequest ClassifyCloudRequest(const Call& call) {
  CloudRequest req;
  req.auth = ParseAuthorization(call.Header("Authorization"));
  const std::string target = call.Header("X-Amz-Target");
  if (!target.empty()) {
    req.service = "ssm";
    // sizeof counts the closing NUL, hence the minus one: ten characters go, and
    // "AmazonSSM.GetParameter" becomes "GetParameter". A target without the prefix is kept whole
    // as the operation.
    req.operation = target.starts_with(kSsmTargetPrefix)
                        ? target.substr(sizeof(kSsmTargetPrefix) - 1)
                        : target;
    req.json = ParseJson(call.body);
    return req;
  }
  // Of repeated fields the first counts.
  for (auto& [k, v] : ParseFormFields(call.body)) req.form.emplace(k, v);
  req.operation = req.Field("Action");
  const bool sts_action = req.operation == "AssumeRole" ||
                          req.operation == "AssumeRoleWithWebIdentity" ||
                          req.operation == "GetCallerIdentity";
  // The action alone is enough for STS, as AssumeRoleWithWebIdentity is normally sent unsigned.
  // The signature's scope catches the other actions, including unknown ones, so that their errors
  // go out in the STS namespace.
  req.service =
      sts_action || (req.auth && req.auth->service == "sts") ? "sts" : "docdb";
  return req;
}

// Moves the body out of `answer` on success, so an answer can be sent only once.
void CloudReply(const CloudRequest& req, CloudAnswer& answer, Reply& reply) {
  reply.headers.emplace_back("x-amzn-RequestId", answer.request_id);
  reply.status = answer.status;
  if (req.service == "ssm") {
    reply.content_type = kSsmContentType;
    if (answer.Failed()) {
      Json body = {{"__type", CoralPrefixed(answer.code)
                                  ? "com.amazon.coral.service#" + answer.code
                                  : answer.code}};
      if (!answer.message.empty()) body["message"] = answer.message;
      // Invalid UTF-8 in the message, which may echo request input, is replaced; the default
      // handler would throw instead.
      reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      reply.body = std::move(answer.body);
    }
  } else {
    reply.content_type = "text/xml";
    if (answer.Failed()) {
      pugi::xml_document doc;
      pugi::xml_node root = doc.append_child("ErrorResponse");
      root.append_attribute("xmlns") =
          req.service == "sts" ? kStsNamespace : kRdsNamespace;
      pugi::xml_node error = root.append_child("Error");
      // Blames the service for 5xx and the caller for the rest: 503 gives Receiver, 400 gives
      // Sender.
      Add(error, "Type", answer.status >= 500 ? "Receiver" : "Sender");
      Add(error, "Code", answer.code);
      Add(error, "Message", answer.message);
      Add(root, "RequestId", answer.request_id);
      reply.body = XmlText(doc);
    } else {
      reply.body = std::move(answer.body);
    }
  }
}

}  // namespace ox::sandbox
