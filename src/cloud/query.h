// The Query protocol (DocumentDB through the RDS endpoint, STS): a form
// body "Action=<Op>&Version=<v>&<params>" POSTed as
// "application/x-www-form-urlencoded; charset=utf-8", an XML answer
// <OpResponse><OpResult>...</OpResult><ResponseMetadata>... and error
// answers <ErrorResponse><Error><Code/><Message/></Error>..., which become
// errors reading "Code: Message" ("DBClusterNotFoundFault: DBCluster x not
// found.").
//
//   QueryClient c(cfg, "2014-10-31");
//   Result<QueryResponse> r = c.Call("DescribeDBClusters",
//                                    {{"DBClusterIdentifier", "x"}});
//   XmlReader rd;  // reads r->result's elements, remembering the first
//                  // malformed value in rd.err
//
// Thread safety: a QueryClient may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/retry.h"
#include "core/error.h"
#include "net/transport.h"

namespace ox::cloud {

using Time = std::chrono::system_clock::time_point;

// Form parameters in the order they are sent.
using FormParams = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" with keys and values percent-encoded as RFC 3986 wants
// (only A-Z a-z 0-9 - _ . ~ stay; a blank is %20, never "+").
std::string EncodeForm(const FormParams& params);

inline constexpr std::string_view kFormContentType =
    "application/x-www-form-urlencoded; charset=utf-8";

// ISO 8601 in UTC or with an offset, with or without fractional seconds
// ("2024-02-27T18:22:45.012Z", "2011-05-23T06:50:00Z",
// "2024-02-27T20:22:45+02:00"); no zone means UTC. Plain epoch seconds
// ("1709543299", "1.7e9") are taken too, as the SDKs do.
Result<Time> ParseTimestamp(std::string_view text);

// Reads the elements of an answer into optional fields. A missing element
// gives an absent value; a present but malformed one (a number, boolean or
// time stamp that does not parse) gives an absent value and records the
// first such fault in `err`, which the caller returns instead of the
// record. Unknown elements are never looked at.
class XmlReader {
 public:
  // The text of the first child element `name` ("" for <Name/>).
  std::optional<std::string> String(pugi::xml_node parent, const char* name);
  std::optional<int64_t> Int(pugi::xml_node parent, const char* name);
  std::optional<bool> Bool(pugi::xml_node parent,
                           const char* name);  // true/false
  std::optional<Time> Timestamp(pugi::xml_node parent, const char* name);

  // The same for an element already found: `e` is the <name> element.
  std::optional<int64_t> IntOf(pugi::xml_node e, const char* name);
  std::optional<bool> BoolOf(pugi::xml_node e, const char* name);
  std::optional<Time> TimestampOf(pugi::xml_node e, const char* name);
  // The same for the text of the <name> element.
  std::optional<int64_t> IntText(std::string_view text, const char* name);
  std::optional<bool> BoolText(std::string_view text, const char* name);
  std::optional<Time> TimestampText(std::string_view text, const char* name);

  // A wrapped list: <name><item>...</item>...</name>; absent when <name>
  // is missing, empty for <name/>. `read(node)` reads one item.
  template <typename T, typename F>
  std::optional<std::vector<T>> List(pugi::xml_node parent, const char* name,
                                     const char* item, F read) {
    pugi::xml_node list = parent.child(name);
    if (!list) return std::nullopt;
    std::vector<T> out;
    for (pugi::xml_node n : list.children(item)) out.push_back(read(n));
    return out;
  }
  std::optional<std::vector<std::string>> StringList(pugi::xml_node parent,
                                                     const char* name,
                                                     const char* item);

  Error err;

 private:
  void Fail(const char* name, std::string_view text, std::string_view kind);
};

// A successful answer: the parsed document and its <OpResult> element.
struct QueryResponse {
  std::unique_ptr<pugi::xml_document> doc;
  pugi::xml_node result;
  std::optional<std::string> request_id;
  size_t body_bytes = 0;  // of the answer as received
};

// Code and message of a Query error answer; both empty when the body is
// not such a document (an HTML page from a proxy, an empty body).
ServiceError ParseQueryError(const net::Response& resp);

class QueryClient {
 public:
  QueryClient(ServiceConfig cfg, std::string api_version);

  // Sends `action` with `params` (after Action and Version). A 2xx answer
  // must be XML whose root holds <ActionResult>; anything else is an error
  // ("DescribeDBInstances: unexpected answer: ..."), never an empty
  // result.
  Result<QueryResponse> Call(std::string_view action, const FormParams& params);

  // The two halves of Call: sending, which gives the 2xx answer as
  // received, and reading that answer.
  Result<net::Response> Post(std::string_view action, const FormParams& params);
  static Result<QueryResponse> ReadAnswer(std::string_view action,
                                          const net::Response& resp);

  ServiceSender& Sender() { return sender_; }

 private:
  const std::string api_version_;
  ServiceSender sender_;
};

}  // namespace ox::cloud
