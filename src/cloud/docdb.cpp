/*
 * Turns typed DocumentDB requests into Query form parameters, posts them and reads the XML answers
 * back into typed records. A client call builds its parameters, sends them through `client_`, and
 * hands the body to a reader that first tries to read the text directly and falls back to a parsed
 * tree. Both routes refuse an answer that lacks the operation's list, so a caller that gets a
 * result can dereference that list. Only the instance listing loops over pages; the other two
 * calls send one request each.
 */
#include "cloud/docdb.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "cloud/docdb_xml.h"
#include "cloud/endpoints.h"
#include "cloud/xml_stream.h"
#include "core/gotext.h"
#include "core/paging.h"

namespace ox::cloud {
namespace {

// Filters.Filter.N.Name and Filters.Filter.N.Values.Value.M, counted from
// 1; an empty list is sent as its bare name with an empty value.
void AddFilters(FormParams& p, const std::optional<std::vector<Filter>>& fs) {
  // An unset list adds no parameter at all, which differs on the wire from the empty list handled
  // next.
  if (!fs) return;
  if (fs->empty()) {
    p.emplace_back("Filters", "");
    return;
  }
  for (size_t i = 0; i < fs->size(); ++i) {
    const Filter& f = (*fs)[i];
    // The vectors count from 0 and the wire from 1: a first filter "engine" with values "a" and
    // "b" gives Filters.Filter.1.Name=engine, Filters.Filter.1.Values.Value.1=a and
    // Filters.Filter.1.Values.Value.2=b.
    const std::string prefix = fmt::format("Filters.Filter.{}", i + 1);
    p.emplace_back(prefix + ".Name", f.name);
    if (f.values.empty()) {
      p.emplace_back(prefix + ".Values", "");
      continue;
    }
    for (size_t j = 0; j < f.values.size(); ++j) {
      p.emplace_back(fmt::format("{}.Values.Value.{}", prefix, j + 1),
                     f.values[j]);
    }
  }
}

void AddPaging(FormParams& p, const std::optional<int64_t>& max_records,
               const std::optional<std::string>& marker) {
  // The number goes out as given, with no range check here, so a value outside the service's
  // limits is left for the service to judge.
  if (max_records) p.emplace_back("MaxRecords", std::to_string(*max_records));
  if (marker) p.emplace_back("Marker", *marker);
}

}  // namespace

namespace {

// The service always sends the list, empty as <Name/>: an answer without
// it is broken, and reading it as "none" would have the caller delete what
// the list should have held.
Error NoList(std::string_view op, std::string_view list) {
  return Errorf("{}: the answer holds no <{}> list", op, list);
}

}  // namespace

FormParams DescribeDBClustersParams(const DescribeDBClustersInput& in) {
  FormParams p;
  if (in.db_cluster_identifier) {
    p.emplace_back("DBClusterIdentifier", *in.db_cluster_identifier);
  }
  AddFilters(p, in.filters);
  AddPaging(p, in.max_records, in.marker);
  return p;
}

FormParams DescribeDBInstancesParams(const DescribeDBInstancesInput& in) {
  FormParams p;
  if (in.db_instance_identifier) {
    p.emplace_back("DBInstanceIdentifier", *in.db_instance_identifier);
  }
  AddFilters(p, in.filters);
  AddPaging(p, in.max_records, in.marker);
  return p;
}

FormParams ListTagsForResourceParams(const ListTagsForResourceInput& in) {
  // The name is not optional in the input, so this parameter is sent even when the string is
  // empty.
  FormParams p{{"ResourceName", in.resource_name}};
  AddFilters(p, in.filters);
  return p;
}

namespace {

// Reads one answer's <OpResult>, which must hold the operation's list.
template <typename Output>
Result<Output> ReadAnswer(pugi::xml_node result, std::string_view op,
                          const char* list) {
  // An empty element such as <DBClusters/> is still a node and passes; only a missing one converts
  // to false.
  if (!result.child(list)) return Unexpected(NoList(op, list));
  XmlReader rd;
  Output out;
  ReadXml(rd, result, &out);
  // Malformed values are recorded in `rd` while the whole element is read, so `out` must not be
  // returned before this check.
  if (rd.err) return Unexpected(rd.err.Wrap(op));
  return out;
}

}  // namespace

namespace {

// The answer `body` of `op`, whose result must hold `list`.
template <typename Output, typename List>
Result<Output> ReadAnswerText(std::string_view body, std::string_view op,
                              const char* list, List Output::*list_member) {
  {
    char result[64];
    // The element name is built on the stack: "DescribeDBInstances" has 19 characters, so the name
    // with "Result" takes 25 of the 64. An operation name of 58 characters or more skips this
    // route and is read through the tree. No terminator is written, since the view carries its
    // length.
    if (op.size() + 6 < sizeof result) {
      op.copy(result, op.size());
      std::string_view("Result").copy(result + op.size(), 6);
      XmlReader rd;
      Output out;
      // When this returns false, `rd` and `out` go out of scope with whatever they hold, and the
      // tree route starts afresh from `body`.
      if (ReadPlainAnswer(body, std::string_view(result, op.size() + 6), rd,
                          &out)) {
        // The list is checked before `rd.err`, in the same order as ReadAnswer, so an answer with
        // both faults gives the same error on either route.
        if (!(out.*list_member)) return Unexpected(NoList(op, list));
        if (rd.err) return Unexpected(rd.err.Wrap(op));
        return out;
      }
    }
  }
  net::Response resp;
  resp.body = std::string(body);
  Result<QueryResponse> r = QueryClient::ReadAnswer(op, resp);
  if (!r) return Unexpected(r.error());
  // A pugixml node is only a handle into its document, so `r` stays a local here until the records
  // have been read out.
  return ReadAnswer<Output>(r->result, op, list);
}

}  // namespace

Result<DescribeDBClustersOutput> ReadDescribeDBClustersAnswer(
    std::string_view body) {
  // The member pointer fixes the output type and is what the direct route tests, while the tree
  // route looks for the element name; the two must name the same list.
  return ReadAnswerText(body, "DescribeDBClusters", "DBClusters",
                        &DescribeDBClustersOutput::db_clusters);
}

Result<DescribeDBInstancesOutput> ReadDescribeDBInstancesAnswer(
    std::string_view body) {
  return ReadAnswerText(body, "DescribeDBInstances", "DBInstances",
                        &DescribeDBInstancesOutput::db_instances);
}

Result<ListTagsForResourceOutput> ReadListTagsForResourceAnswer(
    std::string_view body) {
  return ReadAnswerText(body, "ListTagsForResource", "TagList",
                        &ListTagsForResourceOutput::tag_list);
}

Result<DescribeDBClustersOutput> ReadDescribeDBClusters(pugi::xml_node result) {
  return ReadAnswer<DescribeDBClustersOutput>(result, "DescribeDBClusters",
                                              "DBClusters");
}

Result<DescribeDBInstancesOutput> ReadDescribeDBInstances(
    pugi::xml_node result) {
  return ReadAnswer<DescribeDBInstancesOutput>(result, "DescribeDBInstances",
                                               "DBInstances");
}

Result<ListTagsForResourceOutput> ReadListTagsForResource(
    pugi::xml_node result) {
  return ReadAnswer<ListTagsForResourceOutput>(result, "ListTagsForResource",
                                               "TagList");
}

DocdbClient::DocdbClient(ServiceConfig cfg)
    : client_(std::move(cfg), std::string(kDocdbApiVersion)) {}

Result<DescribeDBClustersOutput> DocdbClient::DescribeDBClusters(
    const DescribeDBClustersInput& in) {
  Result<net::Response> r =
      client_.Post("DescribeDBClusters", DescribeDBClustersParams(in));
  if (!r) return Unexpected(r.error());
  // A Marker in the answer is passed on to the caller, who has to send it back in a new call to
  // get the next page.
  return ReadDescribeDBClustersAnswer(r->body);
}

Result<DescribeDBInstancesOutput> DocdbClient::DescribeDBInstances(
    const DescribeDBInstancesInput& in) {
  DescribeDBInstancesOutput all;
  // Makes the list present from the start, because the loop dereferences it before any page has
  // been stored.
  all.db_instances.emplace();
  DescribeDBInstancesInput page_in = in;
  // A service that hands out a Marker it handed out before would keep us
  // here forever; one that hands out ever new ones is stopped by the budget.
  std::set<std::string> seen;
  PageBudget budget("DescribeDBInstances");
  for (;;) {
    Result<net::Response> r =
        client_.Post("DescribeDBInstances", DescribeDBInstancesParams(page_in));
    if (!r) return Unexpected(r.error());
    Result<DescribeDBInstancesOutput> page =
        ReadDescribeDBInstancesAnswer(r->body);
    if (!page) return Unexpected(page.error());
    // Also true when the earlier pages were all empty, so replacing the list loses nothing. The
    // page's list is known to be present, because the reader fails without it.
    if (all.db_instances->empty()) {
      all.db_instances = std::move(page->db_instances);  // the usual one page
    } else {
      all.db_instances->reserve(all.db_instances->size() +
                                page->db_instances->size());
      for (DBInstance& i : *page->db_instances) {
        all.db_instances->push_back(std::move(i));
      }
    }
    // An empty Marker ends the listing just as an absent one does.
    const bool more = page->marker && !page->marker->empty();
    // Charged before the return below, so the last page counts too; an error here drops everything
    // gathered so far.
    if (Error err = budget.Add(r->body.size(), more)) return Unexpected(err);
    if (!more) return all;
    // `insert` reports false for a Marker already in the set: after m1, m2 and m1 again, the third
    // page fails the call.
    if (!seen.insert(*page->marker).second) {
      return Unexpected(Errorf(
          "DescribeDBInstances: the service returned the Marker {} again",
          gotext::Quote(*page->marker)));
    }
    // Moved only now, since the set and the error text above still need the string. The filters
    // and page size in `page_in` stay the same for every page.
    page_in.marker = std::move(page->marker);
  }
}

Result<ListTagsForResourceOutput> DocdbClient::ListTagsForResource(
    const ListTagsForResourceInput& in) {
  Result<net::Response> r =
      client_.Post("ListTagsForResource", ListTagsForResourceParams(in));
  if (!r) return Unexpected(r.error());
  return ReadListTagsForResourceAnswer(r->body);
}

Result<std::shared_ptr<DocdbClient>> NewDocdbClient(const std::string& region,
                                                    DocdbClientOptions opts) {
  Result<ServiceConfig> cfg =
      MakeServiceConfig(kDocdbService, region, std::move(opts));
  // A configuration that cannot be made is reported here, before any client exists.
  if (!cfg) return Unexpected(cfg.error());
  return std::make_shared<DocdbClient>(std::move(*cfg));
}

}  // namespace ox::cloud
