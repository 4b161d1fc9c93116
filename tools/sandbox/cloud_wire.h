// What the cloud's files share (cloud_*.cpp, none of it public): a request
// classified by service and operation, the answer an operation fills, the
// shapes answers go out in, and the naming, time, XML and paging helpers
// the services have in common.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/cloud.h"
#include "sandbox/module.h"
#include "sandbox/text.h"

namespace ox::sandbox {

inline constexpr char kRdsNamespace[] =
    "http://rds.amazonaws.com/doc/2014-10-31/";
inline constexpr char kStsNamespace[] =
    "https://sts.amazonaws.com/doc/2011-06-15/";
inline constexpr char kDocdbVersion[] = "2014-10-31";
inline constexpr char kStsVersion[] = "2011-06-15";

inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kLowerAlnum =
    "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kUpperAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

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

// Empty unless the header has that shape (cloud_auth.cpp).
std::optional<AuthHeader> ParseAuthorization(std::string_view header);

// One request, classified: which service and operation, and its input.
struct CloudRequest {
  std::string service;  // "docdb", "ssm", "sts"
  std::string operation;
  std::map<std::string, std::string> form;  // Query protocol
  Json json;                                // JSON protocol; discarded if bad
  std::optional<AuthHeader> auth;
  // How the operation misbehaves (a CloudFault's quirk); kError: not at all.
  CloudFault::Quirk quirk = CloudFault::Quirk::kError;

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

// A fresh id in the UUID form the services give every answer.
std::string NewRequestId();

// What an operation answers: a body on success, or an error code and
// message that CloudReply shapes in the service's protocol.
struct CloudAnswer {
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
  bool Failed() const { return !code.empty(); }
};

// An X-Amz-Target header means SSM; a form body whose Action is an STS
// operation, or whose signature is scoped to "sts", means STS; any other
// form body is DocumentDB.
CloudRequest ClassifyCloudRequest(const Call& call);

// Fills `reply` with the answer as the service sends it: the body, or the
// error as {"__type", "message"} (SSM) or <ErrorResponse> (Query), with
// its content type and "x-amzn-RequestId".
void CloudReply(const CloudRequest& req, CloudAnswer& answer, Reply& reply);

// `n` characters of `alphabet` that depend only on `seed`: derived names
// (endpoints, resource ids) stay the same across runs.
std::string DerivedChars(std::string_view seed, size_t n,
                         std::string_view alphabet);
std::string RandomChars(size_t n, std::string_view alphabet);

TimePoint MakeTime(int y, unsigned mo, unsigned d, int h, int mi, int s,
                   int ms);
// A record's time left at the epoch, to take its default.
inline bool Unset(TimePoint t) { return t.time_since_epoch().count() == 0; }

struct Partition {
  std::string name;
  std::string dns_suffix;
};
Partition PartitionOf(std::string_view region);

inline const char* Bool(bool b) { return b ? "true" : "false"; }

// Appends <name>text</name>.
pugi::xml_node Add(pugi::xml_node parent, const char* name,
                   const std::string& text);
pugi::xml_node Add(pugi::xml_node parent, const char* name, int64_t v);
std::string XmlText(const pugi::xml_document& doc);
// <OpResponse xmlns=NS><OpResult/><ResponseMetadata><RequestId>; returns
// the result element.
pugi::xml_node Envelope(pugi::xml_document& doc, const char* ns,
                        const std::string& op, const std::string& request_id);

// Opaque page tokens (Marker, NextToken) that hold the offset of the next
// page and are valid only for the listing (`scope`) that issued them.
std::string PageToken(std::string_view scope, size_t offset);
std::optional<size_t> ReadPageToken(std::string_view token,
                                    std::string_view scope);

}  // namespace ox::sandbox
