// The answers' fast path (xml_stream.h) against the document tree: every
// answer reads to the same record and the same error either way, and the
// plain ones are really read from the bytes.
#include "cloud/xml_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/docdb.h"
#include "cloud/docdb_xml.h"
#include "support/cloud_fixtures.h"

namespace ox::cloud {
namespace {

template <typename Output>
struct Op;
template <>
struct Op<DescribeDBInstancesOutput> {
  static constexpr std::string_view kName = "DescribeDBInstances";
  static auto Text(std::string_view b) { return ReadDescribeDBInstancesAnswer(b); }
  static auto Tree(pugi::xml_node r) { return ReadDescribeDBInstances(r); }
};
template <>
struct Op<DescribeDBClustersOutput> {
  static constexpr std::string_view kName = "DescribeDBClusters";
  static auto Text(std::string_view b) { return ReadDescribeDBClustersAnswer(b); }
  static auto Tree(pugi::xml_node r) { return ReadDescribeDBClusters(r); }
};
template <>
struct Op<ListTagsForResourceOutput> {
  static constexpr std::string_view kName = "ListTagsForResource";
  static auto Text(std::string_view b) { return ReadListTagsForResourceAnswer(b); }
  static auto Tree(pugi::xml_node r) { return ReadListTagsForResource(r); }
};

// Reads `body` both ways; returns whether the bytes were read directly.
template <typename Output>
bool SameBothWays(std::string_view body) {
  Result<Output> text = Op<Output>::Text(body);
  net::Response resp;
  resp.body = std::string(body);
  Result<QueryResponse> parsed = QueryClient::ReadAnswer(Op<Output>::kName, resp);
  Result<Output> tree = parsed ? Op<Output>::Tree(parsed->result)
                               : Result<Output>(Unexpected(parsed.error()));
  EXPECT_EQ(text.has_value(), tree.has_value()) << body;
  if (text && tree) {
    EXPECT_TRUE(*text == *tree) << body;
  }
  if (!text && !tree) {
    EXPECT_EQ(text.error().Message(), tree.error().Message()) << body;
  }
  XmlReader rd;
  Output probe;
  const std::string result = std::string(Op<Output>::kName) + "Result";
  return ReadPlainAnswer(body, result, rd, &probe);
}

std::string Sample(const char* file) {
  std::ifstream in(testing::kSourceDir / "testdata" / "wire-samples" / file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(XmlStream, PlainAnswersAreReadFromTheBytesAsTheTreeReadsThem) {
  EXPECT_TRUE(SameBothWays<DescribeDBInstancesOutput>(
      Sample("docdb-DescribeDBInstances.xml")));
  EXPECT_TRUE(SameBothWays<DescribeDBClustersOutput>(
      Sample("docdb-DescribeDBClusters.xml")));
  EXPECT_TRUE(SameBothWays<ListTagsForResourceOutput>(
      Sample("docdb-ListTagsForResource.xml")));
  EXPECT_TRUE(SameBothWays<ListTagsForResourceOutput>(
      Sample("docdb-ListTagsForResource-empty.xml")));
  const std::string_view instances[] = {
      // Unknown elements, a repeated field (the first counts), white space
      // alone as no text, entities, an empty element, a declaration.
      R"(<?xml version="1.0" encoding="UTF-8"?>
<R a='1'><X><Y/></X><DescribeDBInstancesResult><Marker/><DBInstances>
<DBInstance><DBInstanceIdentifier> a &amp; &lt;b&gt; </DBInstanceIdentifier>
<DBInstanceIdentifier>second</DBInstanceIdentifier><Unknown><Deep>x</Deep></Unknown>
<Port>  </Port><Endpoint><Port> 27017 </Port></Endpoint><StatusInfos/>
<VpcSecurityGroups><Other/><VpcSecurityGroupMembership><Status>active</Status>
</VpcSecurityGroupMembership></VpcSecurityGroups>
<EnabledCloudwatchLogsExports><member>audit</member><member/></EnabledCloudwatchLogsExports>
</DBInstance><DBInstance/></DBInstances></DescribeDBInstancesResult>
<DescribeDBInstancesResult><DBInstances/></DescribeDBInstancesResult></R>)",
      // Malformed values: the fault of the field listed first is reported,
      // whatever the order on the wire.
      "<R><DescribeDBInstancesResult><DBInstances><DBInstance>"
      "<PromotionTier>x</PromotionTier><StorageEncrypted>maybe</StorageEncrypted>"
      "<InstanceCreateTime>soon</InstanceCreateTime>"
      "</DBInstance><DBInstance><Port>y</Port></DBInstance>"
      "</DBInstances></DescribeDBInstancesResult></R>",
      // No list: an error, never an empty answer.
      "<R><DescribeDBInstancesResult/></R>",
  };
  for (std::string_view body : instances) {
    EXPECT_TRUE(SameBothWays<DescribeDBInstancesOutput>(body)) << body;
  }
}

// Text, names and white space are scanned sixteen and eight bytes at a
// time: an entity, a carriage return, a NUL or the end tag at every offset
// within and across blocks must read as the tree reads it. Element names
// of every length and kind, for the name scan; white space of every length
// before a tag. A field's start and end tags are found by comparing them
// with its name a word at a time: a name wrong in any one byte, or a byte
// short or long, must not pass for it.
TEST(XmlStream, TextStopsAtEveryOffsetReadAsTheTreeDoes) {
  const auto instance = [](std::string_view inner) {
    return "<R><DescribeDBInstancesResult><DBInstances><DBInstance>" +
           std::string(inner) +
           "</DBInstance></DBInstances></DescribeDBInstancesResult></R>";
  };
  // Fields whose names take each path of the compare: a word and a half
  // word, whole words, words and a tail.
  for (std::string_view field :
       {"Engine", "KmsKeyId", "DBInstanceArn", "DBInstanceIdentifier",
        "PreferredMaintenanceWindow"}) {
    const std::string f(field);
    std::vector<std::string> others = {f + "X", f + "-", f + "1"};
    for (size_t at = 0; at < f.size(); ++at) {
      if (at > 0) others.push_back(f.substr(0, at));
      std::string wrong = f;
      wrong[at] = wrong[at] == 'x' ? 'y' : 'x';
      others.push_back(wrong);
    }
    for (const std::string& other : others) {
      // Another element before the field, read past as unknown.
      EXPECT_TRUE(SameBothWays<DescribeDBInstancesOutput>(instance(
          "<" + other + ">a</" + other + "><" + f + ">b</" + f + ">")))
          << other;
      // The field closed by another's end tag: broken, for the tree.
      EXPECT_FALSE(SameBothWays<DescribeDBInstancesOutput>(
          instance("<" + f + ">b</" + other + ">")))
          << other;
    }
    // Its start tag spelt with white space or empty: read the long way,
    // the same.
    for (const std::string& tag :
         {"<" + f + " >b</" + f + ">", "<" + f + "/>", "<" + f + " />",
          "<" + f + ">b</" + f + " >"}) {
      EXPECT_TRUE(SameBothWays<DescribeDBInstancesOutput>(instance(tag)))
          << tag;
    }
  }
  // Unknown names of every length, of every kind of name character, with
  // and without attributes; white space of every length and kind before a
  // field, an unknown element and the record's end tag, and a carriage
  // return in it sent to the tree.
  const std::string_view name_chars = "aZ_:.-09";
  const std::string_view space_chars = " \n \t";
  for (size_t n = 0; n <= 40; ++n) {
    std::string name = "x";
    std::string space;
    for (size_t i = 0; i < n; ++i) {
      name += name_chars[i % name_chars.size()];
      space += space_chars[i % space_chars.size()];
    }
    const std::string unknown = "<" + name + ">a</" + name + "><" + name +
                                " a='1'>b</" + name + "><" + name + "/>";
    const std::string field = "<Engine>e</Engine>";
    EXPECT_TRUE(SameBothWays<DescribeDBInstancesOutput>(
        instance(space + unknown + space + field + space)))
        << n;
    for (size_t cr = 0; cr < n; ++cr) {
      std::string broken = space;
      broken[cr] = '\r';
      EXPECT_FALSE(SameBothWays<DescribeDBInstancesOutput>(
          instance(field + broken + "<KmsKeyId>k</KmsKeyId>")))
          << n << " " << cr;
    }
  }

  // The stop, and whether the bytes are read directly (a carriage return
  // or a NUL is left to the tree).
  const std::pair<std::string_view, bool> stops[] = {
      {"", true},
      {"&amp;", true},
      {"&lt;x", true},
      {"\r", false},
      {std::string_view("\0", 1), false}};
  for (const auto& [stop, plain] : stops) {
    for (size_t before = 0; before <= 40; ++before) {
      const std::string name = "N" + std::string(before % 9, 'n');
      const std::string body =
          "<R><DescribeDBInstancesResult><DBInstances><DBInstance>"
          "<DBInstanceIdentifier>" + std::string(before, 'a') +
          std::string(stop) + "tail</DBInstanceIdentifier><" + name + ">x</" +
          name + "></DBInstance></DBInstances></DescribeDBInstancesResult></R>";
      EXPECT_EQ(SameBothWays<DescribeDBInstancesOutput>(body), plain) << body;
    }
  }
}

// What the fast path leaves to the tree: it must give up on these, and the
// outcome must still be the tree's.
TEST(XmlStream, AnythingButPlainIsLeftToTheTree) {
  const std::string_view bodies[] = {
      "",
      "not xml",
      "<R><DescribeDBInstancesResult><DBInstances>",  // cut off
      "<R><Other/></R>",                               // no result
      "<R><DescribeDBInstancesResult><DBInstances></x></DescribeDBInstancesResult></R>",
      "<R><DescribeDBInstancesResult><DBInstances><DBInstance><Engine>a<!-- c -->b"
      "</Engine></DBInstance></DBInstances></DescribeDBInstancesResult></R>",
      "<R><DescribeDBInstancesResult><DBInstances><DBInstance><Engine><![CDATA[<x>]]>"
      "</Engine></DBInstance></DBInstances></DescribeDBInstancesResult></R>",
      "<R><DescribeDBInstancesResult><DBInstances><DBInstance><Engine>a&#65;&unknown;"
      "</Engine></DBInstance></DBInstances></DescribeDBInstancesResult></R>",
      "<R><DescribeDBInstancesResult><DBInstances><DBInstance><Engine>a\r\nb"
      "</Engine></DBInstance></DBInstances></DescribeDBInstancesResult></R>",
      "<R><DescribeDBInstancesResult><DBInstances><DBInstance><Engine>a<b/>c"
      "</Engine></DBInstance></DBInstances></DescribeDBInstancesResult></R>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><R><DescribeDBInstancesResult>"
      "<DBInstances><DBInstance><Engine>\xe9</Engine></DBInstance></DBInstances>"
      "</DescribeDBInstancesResult></R>",
      "\xef\xbb\xbf<R><DescribeDBInstancesResult><DBInstances/>"
      "</DescribeDBInstancesResult></R>",
      "<R><DescribeDBInstancesResult><DBInstances/></DescribeDBInstancesResult></R>"
      "<R2/>",
  };
  for (std::string_view body : bodies) {
    EXPECT_FALSE(SameBothWays<DescribeDBInstancesOutput>(body)) << body;
  }
  std::string nul = "<R><DescribeDBInstancesResult><DBInstances/>";
  nul += '\0';
  nul += "</DescribeDBInstancesResult></R>";
  EXPECT_FALSE(SameBothWays<DescribeDBInstancesOutput>(nul));
}

}  // namespace
}  // namespace ox::cloud
