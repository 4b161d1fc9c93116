// The cloud's answers: Query-protocol XML (results and errors), JSON
// protocol errors and parameter-store pages, and time stamps.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string_view>

#include "cloud/docdb.h"
#include "cloud/jsonproto.h"
#include "cloud/query.h"
#include "cloud/ssm.h"
#include "net/transport.h"

namespace {

template <typename Output, typename FromText, typename FromTree>
void SameBothWays(std::string_view text, std::string_view op,
                  FromText from_text, FromTree from_tree) {
  const ox::Result<Output> fast = from_text(text);
  ox::net::Response resp;
  resp.body = std::string(text);
  const auto parsed = ox::cloud::QueryClient::ReadAnswer(op, resp);
  const ox::Result<Output> tree =
      parsed ? from_tree(parsed->result)
             : ox::Result<Output>(ox::Unexpected(parsed.error()));
  if (fast.has_value() != tree.has_value()) __builtin_trap();
  if (fast && !(*fast == *tree)) __builtin_trap();
  if (!fast && !(fast.error() == tree.error())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ox::net::Response resp;
  resp.status_code = 400;
  resp.status = "400 Bad Request";
  resp.body = std::string(text);
  (void)ox::cloud::ParseQueryError(resp);
  (void)ox::cloud::ParseJsonError(resp);
  (void)ox::cloud::ParseTimestamp(text);

  // As the Query client reads an answer: <XResponse><XResult>...
  pugi::xml_document doc;
  if (doc.load_buffer(text.data(), text.size())) {
    pugi::xml_node result = doc.document_element().first_child();
    (void)ox::cloud::ReadDescribeDBClusters(result);
    (void)ox::cloud::ReadDescribeDBInstances(result);
    (void)ox::cloud::ReadListTagsForResource(result);
  }
  // As the client reads an answer's text: straight from the bytes when the
  // XML is plain. It must come out as the document tree reads it.
  SameBothWays<ox::cloud::DescribeDBClustersOutput>(
      text, "DescribeDBClusters", ox::cloud::ReadDescribeDBClustersAnswer,
      ox::cloud::ReadDescribeDBClusters);
  SameBothWays<ox::cloud::DescribeDBInstancesOutput>(
      text, "DescribeDBInstances", ox::cloud::ReadDescribeDBInstancesAnswer,
      ox::cloud::ReadDescribeDBInstances);
  SameBothWays<ox::cloud::ListTagsForResourceOutput>(
      text, "ListTagsForResource", ox::cloud::ReadListTagsForResourceAnswer,
      ox::cloud::ReadListTagsForResource);
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_discarded()) (void)ox::cloud::ReadGetParametersByPath(body);
  return 0;
}
