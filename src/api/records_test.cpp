#include "api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ox::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

template <typename T>
std::string Json(const T& v) {
  auto text = ToJson(v);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

std::string StringJson(std::string_view s) {
  JsonWriter w;
  w.String(s);
  return w.Take();
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"héllo €", "\"héllo €\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut-off sequence
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StringJson(in), want) << in;
}

TEST(JsonWriter, FloatsAsTheServiceReadsThem) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) {
    JsonWriter w;
    w.Float(v);
    EXPECT_FALSE(w.err());
    EXPECT_EQ(w.text(), want) << v;
  }
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    JsonWriter w;
    w.Float(bad);
    EXPECT_THAT(w.err().message(), HasSubstr("json: unsupported value: "));
  }
}

TEST(Event, ZeroOmitsOnlyTheMarkedFields) {
  EXPECT_EQ(Json(Event{}),
            R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"",)"
            R"("duration":0,"level":"","score":0,"digest":"0","message":"",)"
            R"("meta":""})");
}

TEST(Event, FullRecordRoundTrips) {
  Event ev{.Start = 1700000000,
           .UUID = "0123456789abcdef0123456789abcdef",
           .Host = 42,
           .Type = "Agent Startup",
           .Category = "agent",
           .Group = "system",
           .Metric = "m",
           .Duration = 1.5,
           .Level = "info",
           .Score = 1e21,
           .Digest = std::numeric_limits<uint64_t>::max(),
           .Message = "a < b",
           .Meta = "{}",
           .Action = "act",
           .Alert = 3,
           .Internal = true,
           .Resolved = true};
  const std::string text = Json(ev);
  EXPECT_EQ(text,
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef",)"
            R"("host":42,"type":"Agent Startup","category":"agent",)"
            R"("group":"system","metric":"m","duration":1.5,"level":"info",)"
            R"("score":1e+21,"digest":"18446744073709551615",)"
            R"("message":"a \u003c b","meta":"{}","action":"act","alert":3,)"
            R"("internal":true,"resolved":true})");
  Event back;
  ASSERT_FALSE(FromJson(text, &back));
  EXPECT_EQ(back, ev);
}

TEST(Event, DigestMustBeAQuotedNumber) {
  Event ev;
  EXPECT_THAT(FromJson(R"({"digest":5})", &ev).message(),
              HasSubstr("unquoted value into uint64"));
  EXPECT_THAT(FromJson(R"({"digest":"12x"})", &ev).message(),
              HasSubstr(R"(trying to unmarshal "12x" into uint64)"));
  EXPECT_THAT(FromJson(R"({"digest":"18446744073709551616"})", &ev).message(),
              HasSubstr("into uint64"));
  EXPECT_FALSE(FromJson(R"({"digest":null})", &ev));
}

TEST(Host, AbsentListsAreNullAndEmptyMarkedFieldsOmitted) {
  EXPECT_EQ(Json(Host{}),
            R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,)"
            R"("lastSeen":0,"parent":0,"cluster":0,"name":"","bindings":null,)"
            R"("type":"","description":"","status":0,"tags":null,"os":"",)"
            R"("arch":"","discovered":0,"hidden":false,"isNameUnique":false})");

  Host h;
  h.DisplayName = "";  // empty counts as absent
  h.Bindings.emplace();
  h.Tags = std::vector<nlohmann::json>{
      nlohmann::json::parse(R"({"z":1,"a":"<"})"), 2.5, nullptr};
  h.Options = {{"query-capture", "sniff"}};
  h.Credentials = {{"port", "27017"}, {"host", "db"}};
  const std::string text = Json(h);
  EXPECT_THAT(text, Not(HasSubstr("displayName")));
  EXPECT_THAT(text, HasSubstr(R"("bindings":[],)"));
  EXPECT_THAT(text, HasSubstr(R"("tags":[{"a":"\u003c","z":1},2.5,null],)"));
  EXPECT_THAT(text,
              HasSubstr(R"("options":{"query-capture":"sniff"},)"
                        R"("credentials":{"host":"db","port":"27017"},)"));
}

TEST(Records, OmitAndNullRules) {
  Agent agent;
  agent.Agent = "ox-docdb-query";
  EXPECT_EQ(Json(agent),
            R"({"agent":"ox-docdb-query","osHost":0,"targetHost":0,)"
            R"("version":"","currentVersion":"","cdnPath":"","checksum":"",)"
            R"("checksumSha256":"","autoUpgrade":false,"isSupervisor":false,)"
            R"("running":false,"enabled":false,"active":false,)"
            R"("needsRestart":false,"commandsPending":0,"status":"",)"
            R"("lastSuccessTs":0,"lastErrorTs":0,"lastErrorDesc":"",)"
            R"("lastErrorEvent":"","lastSeen":0})");
  agent.Config = {{"binding", "db:27017"}};
  EXPECT_THAT(Json(agent),
              HasSubstr(R"("lastSeen":0,"config":{"binding":"db:27017"}})"));

  EXPECT_EQ(Json(HostAgentsRequest{}), R"({"data":null})");
  EXPECT_EQ(
      Json(HostAgentsRequest{.Parent = 7, .Data = std::vector<HostAgents>{}}),
      R"({"parent":7,"data":[]})");
  EXPECT_THAT(Json(HostAgents{}), HasSubstr(R"(,"agents":null})"));
  EXPECT_EQ(Json(Result{.StatusCode = 201}), R"({"statusCode":201})");
  EXPECT_EQ(Json(Result{.StatusCode = 409, .Description = "dup"}),
            R"({"statusCode":409,"description":"dup"})");

  EXPECT_EQ(Json(TagsPayload{}), R"({"additions":null,"removals":null})");
  EXPECT_EQ(Json(TagsPayload{.Additions = std::vector<Tag>{}}),
            R"({"additions":[],"removals":null})");
  EXPECT_EQ(
      Json(TagsPayload{.Additions = std::vector<Tag>{{"env", "prod"}},
                       .Removals = std::vector<std::string>{"old"}}),
      R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})");

  EXPECT_EQ(
      Json(AgentStatus{.Pid = 12,
                       .Version = "1.0",
                       .Started = 5,
                       .Sha = "abc",
                       .Ts = 6,
                       .Tasks = std::vector<AgentTaskStatus>{{"MonitorCluster",
                                                              "OK", "ok", 6}}}),
      R"({"pid":12,"version":"1.0","started":5,"sha":"abc","ts":6,)"
      R"("tasks":[{"name":"MonitorCluster","status":"OK","event":"ok","ts":6}]})");
}

// Every field of every record set to something other than its zero value,
// so a field missing from a record's table, or read under another key than
// it is written, comes back different.
std::tuple<Host, Agent, HostAgents, HostAgentsRequest, Result,
           HostAgentsResponse, hostList, Event, Tag, TagsPayload, ConfigElem,
           ConfigData, AgentTaskStatus, AgentStatus>
FullRecords() {
  // Sample values, several to a line.
  // clang-format off
  const Host host{
      .ID = 1, .UUID = "u", .Created = 2, .Updated = 3, .Deleted = 4,
      .LastSeen = 5, .Parent = 6, .Cluster = 7, .Name = "n",
      .DisplayName = "d", .Bindings = std::vector<std::string>{"b"},
      .Type = "t", .Description = "<&>", .Status = -8,
      .Tags = std::vector<nlohmann::json>{{{"k", 1.5}}, "s"}, .Os = "linux",
      .Arch = "amd64", .Options = {{"o", "1"}}, .Credentials = {{"c", "2"}},
      .Discovered = 9, .Hidden = true, .IsNameUnique = true};
  const Agent agent{
      .Agent = "a", .OsHost = 1, .TargetHost = 2, .Version = "v",
      .CurrentVersion = "cv", .CDNPath = "p", .Checksum = "c",
      .ChecksumSha256 = "s", .AutoUpgrade = true, .IsSupervisor = true,
      .Running = true, .Enabled = true, .Active = true, .NeedsRestart = true,
      .CommandsPending = 3, .Status = "OK", .LastSuccessTs = 4,
      .LastErrorTs = 5, .LastErrorDesc = "e", .LastErrorEvent = "ev",
      .LastSeen = 6, .Config = {{"k", "v"}}};
  const HostAgents pair{.Host = host,
                        .Agents = std::vector<Agent>{agent, Agent{}}};
  const Result result{.StatusCode = 409, .Description = "dup"};
  const Event event{
      .Start = 1, .UUID = "u", .Host = 2, .Type = "t", .Category = "c",
      .Group = "g", .Metric = "m", .Duration = 0.5, .Level = "l",
      .Score = -1e-7, .Digest = 18446744073709551615u,
      .Message = "\xe2\x80\xa8", .Meta = "{}", .Action = "a", .Alert = 3,
      .Internal = true, .Resolved = true};
  // clang-format on
  const Tag tag{.Key = "env", .Value = "prod"};
  const ConfigElem elem{.Value = "x", .Source = "file", .Sensitive = true};
  const AgentTaskStatus task{.Name = "n", .Status = "s", .Event = "e", .Ts = 7};
  return {host,
          agent,
          pair,
          HostAgentsRequest{.Parent = 5, .Data = std::vector<HostAgents>{pair}},
          result,
          HostAgentsResponse{.Data = std::vector<HostAgents>{pair},
                             .Results = std::vector<Result>{result}},
          hostList{.Data = std::vector<Host>{host, Host{}}},
          event,
          tag,
          TagsPayload{.Additions = std::vector<Tag>{tag},
                      .Removals = std::vector<std::string>{"old"}},
          elem,
          ConfigData{.Elems =
                         std::map<std::string, ConfigElem>{
                             {"a", elem}, {"b", ConfigElem{}}}},
          task,
          AgentStatus{.Pid = 1,
                      .Version = "v",
                      .Started = 2,
                      .Sha = "s",
                      .Ts = 3,
                      .Tasks = std::vector<AgentTaskStatus>{task}}};
}

template <typename R>
void ExpectRoundTrip(const R& in) {
  const std::string text = Json(in);
  R back{};
  const Error err = FromJson(text, &back);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(back == in) << R::kJsonName << ": " << text;
}

TEST(Records, EveryRecordReadsBackAsWritten) {
  std::apply(
      [](const auto&... full) {
        (ExpectRoundTrip(full), ...);
        // The zero record too: its omitted fields and nulls read back as
        // zero and absent.
        (ExpectRoundTrip(std::decay_t<decltype(full)>{}), ...);
      },
      FullRecords());
}

TEST(ConfigData, ElemsKeyAndNullValue) {
  EXPECT_EQ(Json(ConfigData{}), R"({"Elems":null})");
  ConfigData cd;
  cd.Elems.emplace();
  (*cd.Elems)["b"] =
      ConfigElem{.Value = "x", .Source = "cmdline", .Sensitive = true};
  (*cd.Elems)["a"] = ConfigElem{};
  (*cd.Elems)["c"] = ConfigElem{.Value = ""};
  EXPECT_EQ(Json(cd),
            R"({"Elems":{"a":{"value":null},)"
            R"("b":{"value":"x","source":"cmdline","sensitive":true},)"
            R"("c":{"value":""}}})");
  ConfigData back;
  ASSERT_FALSE(FromJson(Json(cd), &back));
  EXPECT_EQ(back.Elems, cd.Elems);
}

TEST(Reading, FillsKnownKeysAndIgnoresOthers) {
  const char* text = R"({
    "data": [{"host": {"id": 18446744073709551615, "uuid": "u1", "name": "i1",
                       "displayName": "shown", "bindings": ["a:1"],
                       "status": -1, "tags": [{"k": "v"}, 1, "t"],
                       "options": {"o": "1"}, "hidden": true, "extra": [1,2]},
              "agents": [{"agent": "ox-docdb-query", "config": {"binding": "x"},
                          "commandsPending": -3, "unknown": {}}]}],
    "results": [{"statusCode": 201}, {"statusCode": 400, "description": "bad"}],
    "more": null})";
  HostAgentsResponse resp;
  ASSERT_FALSE(FromJson(text, &resp));
  ASSERT_TRUE(resp.Data && resp.Data->size() == 1);
  const HostAgents& ha = (*resp.Data)[0];
  EXPECT_EQ(ha.Host.ID, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ha.Host.UUID, "u1");
  EXPECT_EQ(ha.Host.DisplayName, "shown");
  EXPECT_EQ(ha.Host.Bindings, std::vector<std::string>{"a:1"});
  EXPECT_EQ(ha.Host.Status, -1);
  ASSERT_TRUE(ha.Host.Tags && ha.Host.Tags->size() == 3);
  EXPECT_EQ((*ha.Host.Tags)[0], nlohmann::json::parse(R"({"k":"v"})"));
  EXPECT_EQ(ha.Host.Options, (StringMap{{"o", "1"}}));
  EXPECT_TRUE(ha.Host.Hidden);
  ASSERT_TRUE(ha.Agents && ha.Agents->size() == 1);
  EXPECT_EQ((*ha.Agents)[0].Agent, "ox-docdb-query");
  EXPECT_EQ((*ha.Agents)[0].CommandsPending, -3);
  EXPECT_EQ((*ha.Agents)[0].Config, (StringMap{{"binding", "x"}}));
  EXPECT_EQ(resp.Results, (std::vector<Result>{{201, ""}, {400, "bad"}}));
}

TEST(Reading, NullClearsListsAndOptionalsButLeavesScalars) {
  Host h;
  h.Name = "keep";
  h.ID = 9;
  h.DisplayName = "d";
  h.Bindings = std::vector<std::string>{"x"};
  h.Options = {{"a", "b"}};
  ASSERT_FALSE(FromJson(
      R"({"name":null,"id":null,"displayName":null,"bindings":null,"options":null})",
      &h));
  EXPECT_EQ(h.Name, "keep");
  EXPECT_EQ(h.ID, 9u);
  EXPECT_FALSE(h.DisplayName);
  EXPECT_FALSE(h.Bindings);
  EXPECT_TRUE(h.Options.empty());
}

TEST(Reading, WrongTypesAreErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"7"})", "cannot unmarshal string into Host.id of type uint64"},
      {R"({"id":-1})",
       "cannot unmarshal number -1 into Host.id of type uint64"},
      {R"({"id":1.5})", "cannot unmarshal number 1.5 into Host.id"},
      {R"({"created":4294967296})", "into Host.created of type uint32"},
      {R"({"status":9223372036854775808})", "into Host.status of type int64"},
      {R"({"hidden":1})", "into Host.hidden of type bool"},
      {R"({"bindings":"a"})", "into Host.bindings of type list"},
      {R"({"bindings":[1]})", "into Host.bindings of type string"},
      {R"({"options":{"a":1}})", "into Host.options of type string"},
      {R"([])", "cannot unmarshal array into value of type Host"},
  };
  for (const auto& [text, want] : cases) {
    Host h;
    EXPECT_THAT(FromJson(text, &h).message(), HasSubstr(want)) << text;
  }
  // The rest of the record is still read.
  Host h;
  EXPECT_THAT(FromJson(R"({"id":"x","uuid":"u"})", &h).message(),
              HasSubstr("Host.id"));
  EXPECT_EQ(h.UUID, "u");
}

TEST(Reading, ObjectOfStrings) {
  StringMap m{{"kept", "1"}};
  EXPECT_FALSE(FromJson(R"({"a":"x","b":null})", &m));
  EXPECT_EQ(m, (StringMap{{"a", "x"}, {"b", ""}, {"kept", "1"}}));
  for (const char* bad : {R"(["a"])", R"({"a":1})", R"("s")", R"({"a":{}})"}) {
    StringMap x;
    EXPECT_TRUE(FromJson(bad, &x)) << bad;
  }
  std::optional<StringMap> opt = StringMap{};
  EXPECT_FALSE(FromJson("null", &opt));
  EXPECT_FALSE(opt);
}

// Keys as the service's encoder may spell them: a key that names no field
// exactly is matched ignoring case (with the two non-ASCII letters that
// fold onto ASCII ones); an exact key wins wherever it stands.
TEST(Reading, KeysMatchIgnoringCaseWhenNoneMatchesExactly) {
  Host h;
  ASSERT_FALSE(FromJson(
      R"({"ID":7,"UUID":"u","IsNameUnique":true,"lastseen":5,"Name":"n",)"
      R"("OPTIONS":{"Keep":"Case"},"Tags":[1]})",
      &h));
  EXPECT_EQ(h.ID, 7u);
  EXPECT_EQ(h.UUID, "u");
  EXPECT_TRUE(h.IsNameUnique);
  EXPECT_EQ(h.LastSeen, 5u);
  EXPECT_EQ(h.Name, "n");
  EXPECT_EQ(h.Options, (StringMap{{"Keep", "Case"}}));  // map keys as sent
  ASSERT_TRUE(h.Tags);

  // The exact key wins over a folded one, before or after it.
  for (const char* text : {R"({"ID":1,"id":2,"Id":3})", R"({"id":2,"ID":1})"}) {
    Host x;
    ASSERT_FALSE(FromJson(text, &x));
    EXPECT_EQ(x.ID, 2u) << text;
  }
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s; other letters and
  // near misses do not match.
  Tag t;
  ASSERT_FALSE(
      FromJson("{\"\xe2\x84\xaa"
               "EY\":\"k\",\"VALUE\":\"v\"}",
               &t));
  EXPECT_EQ(t, (Tag{"k", "v"}));
  Event e;
  ASSERT_FALSE(
      FromJson("{\"Digest\":\"5\",\"\xc5\xbftart\":3,\"typ\":\"x\","
               "\"t\xc3\xbfpe\":\"y\",\"group_\":\"z\"}",
               &e));
  EXPECT_EQ(e.Digest, 5u);
  EXPECT_EQ(e.Start, 3u);
  EXPECT_EQ(e.Type, "");
  EXPECT_EQ(e.Group, "");
  // A folded key's value is checked as the field's type.
  EXPECT_THAT(FromJson(R"({"Hidden":1})", &h).message(),
              HasSubstr("into Host.hidden of type bool"));
  ConfigData cd;
  ASSERT_FALSE(FromJson(R"({"elems":{"a":{"VALUE":"x"}}})", &cd));
  ASSERT_TRUE(cd.Elems);
  EXPECT_EQ(cd.Elems->at("a").Value, "x");
}

// Text that is not valid UTF-8 is read as Go's decoder reads it: each bad
// byte, and each escaped surrogate without its other half, becomes U+FFFD;
// the rest of the answer is kept.
TEST(Reading, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    std::string json;
    std::string name;
  } cases[] = {
      {"\"a\xffz\"", "a" + fffd + "z"},
      {"\"\xe2\x82\"", fffd + fffd},             // cut short
      {"\"\xc0\xaf\"", fffd + fffd},             // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {R"("\ud800x")", fffd + "x"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a pair stays one rune
      {R"("\\ud800")", "\\ud800"},                // an escaped backslash
      {"\"\xc3\xa9\"", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    Host h;
    ASSERT_FALSE(FromJson(R"({"id":3,"name":)" + c.json + "}", &h)) << c.json;
    EXPECT_EQ(h.Name, c.name) << c.json;
    EXPECT_EQ(h.ID, 3u);
  }
  // In keys too, and in whole listings.
  hostList list;
  ASSERT_FALSE(
      FromJson("{\"data\":[{\"id\":1,\"name\":\"\x80\"},"
               "{\"id\":2,\"options\":{\"k\xfe\":\"v\"}}]}",
               &list));
  ASSERT_TRUE(list.Data && list.Data->size() == 2);
  EXPECT_EQ((*list.Data)[0].Name, fffd);
  EXPECT_EQ((*list.Data)[1].Options, (StringMap{{"k" + fffd, "v"}}));
  // Outside a string a bad byte is still a syntax error.
  EXPECT_THAT(ParseJson("[1,\xff]").error().message(),
              HasSubstr("invalid JSON"));
}

TEST(ParseJson, EndOfInputAndSyntax) {
  EXPECT_TRUE(IsEndOfInput(ParseJson("").error()));
  EXPECT_TRUE(IsEndOfInput(ParseJson(" \r\n\t").error()));
  EXPECT_EQ(ParseJson(R"({"a":)").error().message(), "unexpected EOF");
  EXPECT_EQ(ParseJson(R"({"a":"b)").error().message(), "unexpected EOF");
  EXPECT_FALSE(IsEndOfInput(ParseJson(R"({"a":)").error()));
  EXPECT_THAT(ParseJson("[1,]").error().message(), HasSubstr("invalid JSON"));
  EXPECT_THAT(ParseJson("<html>").error().message(), HasSubstr("invalid JSON"));
  // The error names the fault, never the text the peer sent.
  EXPECT_THAT(ParseJson(R"({"token": s3cret})").error().message(),
              Not(HasSubstr("s3cret")));
  auto j = ParseJson(R"( {"a":1} trailing)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
}

TEST(ParseJson, NestingIsBoundedBeforeDecoding) {
  auto nested = [](size_t depth, std::string_view open,
                   std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // A host listing whose tags nest 100000 deep: refused, never decoded.
  hostList list;
  Error err = FromJson(
      R"({"data":[{"id":1,"tags":)" + nested(100000, "[", "]") + "}]}", &list);
  EXPECT_EQ(err.message(), "exceeded max depth");
  EXPECT_EQ(ParseJson(nested(10001, "{\"a\":", "}")).error().message(),
            "exceeded max depth");
  // As deep as allowed, and brackets inside strings or after the value,
  // do not count.
  EXPECT_TRUE(ParseJson(nested(10000, "[", "]")));
  EXPECT_TRUE(ParseJson("[\"" + std::string(20000, '[') + "\"]"));
  EXPECT_TRUE(ParseJson("[1] " + std::string(20000, '[')));
}

}  // namespace
}  // namespace ox::api
