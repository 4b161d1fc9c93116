/*
 * Pins the exact JSON text the records produce and what the reader accepts, refuses or repairs.
 * The writer is tested first on bare strings and floats, then through whole records compared with
 * literal text, then by reading each record back and comparing it with the original. The later
 * tests feed hand-written JSON to FromJson and ParseJson to fix the rules for nulls, wrong types,
 * key case, bad UTF-8, truncated input and nesting depth. An Error converts to true when something
 * failed, so success is checked with ASSERT_FALSE or EXPECT_FALSE. Tests share no state; they meet
 * only in the small helpers and in FullRecords().
 */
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

// Serializes a record for comparison. A failure is reported through EXPECT and yields "", so the
// calling test goes on and also shows its own mismatch. The error text is evaluated only when the
// expectation fails, which keeps error() from being called on a success.
template <typename T>
std::string Json(const T& v) {
  auto text = ToJson(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Drives JsonWriter directly, so the escaping of one string is seen without a record around it.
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
  // The cases sit on both sides of the switch to exponent form: 1e20 is written out in digits but
  // 1e21 is not, and 0.000001 stays decimal while 1e-7 doesn't. Digits are the shortest that read
  // back to the same double, hence 123456789012345678901 ending in 80000. Exponents have no
  // leading zero: 1e-7, not 1e-07.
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
    EXPECT_FALSE(w.Err());
    EXPECT_EQ(w.Text(), want) << v;
  }
  // Each value gets a new writer, so an error can't carry over from the one before.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    JsonWriter w;
    w.Float(bad);
    EXPECT_THAT(w.Err().Message(), HasSubstr("json: unsupported value: "));
  }
}

TEST(Event, ZeroOmitsOnlyTheMarkedFields) {
  // Fixes the key order and the set of omitted keys together: category, action, alert, internal
  // and resolved are missing, and digest shows as the quoted "0".
  EXPECT_EQ(Json(Event{}),
            R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"",)"
            R"("duration":0,"level":"","score":0,"digest":"0","message":"",)"
            R"("meta":""})");
}

TEST(Event, FullRecordRoundTrips) {
  // Each field is non-zero so that no omit rule hides one. The score of 1e21 forces exponent form
  // and the digest is the largest uint64, which would lose digits if it passed through a double.
  Event ev{.start = 1700000000,
           .uuid = "0123456789abcdef0123456789abcdef",
           .host = 42,
           .type = "Agent Startup",
           .category = "agent",
           .group = "system",
           .metric = "m",
           .duration = 1.5,
           .level = "info",
           .score = 1e21,
           .digest = std::numeric_limits<uint64_t>::max(),
           .message = "a < b",
           .meta = "{}",
           .action = "act",
           .alert = 3,
           .internal = true,
           .resolved = true};
  const std::string text = Json(ev);
  EXPECT_EQ(text,
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef",)"
            R"("host":42,"type":"Agent Startup","category":"agent",)"
            R"("group":"system","metric":"m","duration":1.5,"level":"info",)"
            R"("score":1e+21,"digest":"18446744073709551615",)"
            R"("message":"a \u003c b","meta":"{}","action":"act","alert":3,)"
            R"("internal":true,"resolved":true})");
  // Starts from a zero record, so a key the reader failed to match would show up as a difference.
  Event back;
  ASSERT_FALSE(FromJson(text, &back));
  EXPECT_EQ(back, ev);
}

TEST(Event, DigestMustBeAQuotedNumber) {
  Event ev;
  // Reading is strict about the quotes and about what is inside them: a bare number, trailing
  // letters and 18446744073709551616, which is 2^64 and one too large, are refused with different
  // messages or values.
  EXPECT_THAT(FromJson(R"({"digest":5})", &ev).Message(),
              HasSubstr("unquoted value into uint64"));
  EXPECT_THAT(FromJson(R"({"digest":"12x"})", &ev).Message(),
              HasSubstr(R"(trying to unmarshal "12x" into uint64)"));
  EXPECT_THAT(FromJson(R"({"digest":"18446744073709551616"})", &ev).Message(),
              HasSubstr("into uint64"));
  // null is no error even for a quoted number; it counts as "no value".
  EXPECT_FALSE(FromJson(R"({"digest":null})", &ev));
}

TEST(Host, AbsentListsAreNullAndEmptyMarkedFieldsOmitted) {
  // Two kinds of absence in one text: the unset lists appear as null, while displayName, options
  // and credentials are missing altogether.
  EXPECT_EQ(Json(Host{}),
            R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,)"
            R"("lastSeen":0,"parent":0,"cluster":0,"name":"","bindings":null,)"
            R"("type":"","description":"","status":0,"tags":null,"os":"",)"
            R"("arch":"","discovered":0,"hidden":false,"isNameUnique":false})");

  Host h;
  h.display_name = "";  // empty counts as absent
  // Makes the list present but empty, which must come out as [] and not null.
  h.bindings.emplace();
  h.tags = std::vector<nlohmann::json>{
      nlohmann::json::parse(R"({"z":1,"a":"<"})"), 2.5, nullptr};
  h.options = {{"query-capture", "sniff"}};
  h.credentials = {{"port", "27017"}, {"host", "db"}};
  const std::string text = Json(h);
  EXPECT_THAT(text, Not(HasSubstr("displayName")));
  EXPECT_THAT(text, HasSubstr(R"("bindings":[],)"));
  EXPECT_THAT(text, HasSubstr(R"("tags":[{"a":"\u003c","z":1},2.5,null],)"));
  // The credentials were given as port, then host; the expected text has them sorted by key.
  EXPECT_THAT(text,
              HasSubstr(R"("options":{"query-capture":"sniff"},)"
                        R"("credentials":{"host":"db","port":"27017"},)"));
}

TEST(Records, OmitAndNullRules) {
  Agent agent;
  agent.agent = "ox-docdb-query";
  // Spells out the whole agent, since its zero and false fields must be sent. Only the empty
  // config is missing.
  EXPECT_EQ(Json(agent),
            R"({"agent":"ox-docdb-query","osHost":0,"targetHost":0,)"
            R"("version":"","currentVersion":"","cdnPath":"","checksum":"",)"
            R"("checksumSha256":"","autoUpgrade":false,"isSupervisor":false,)"
            R"("running":false,"enabled":false,"active":false,)"
            R"("needsRestart":false,"commandsPending":0,"status":"",)"
            R"("lastSuccessTs":0,"lastErrorTs":0,"lastErrorDesc":"",)"
            R"("lastErrorEvent":"","lastSeen":0})");
  agent.config = {{"binding", "db:27017"}};
  EXPECT_THAT(Json(agent),
              HasSubstr(R"("lastSeen":0,"config":{"binding":"db:27017"}})"));

  // Here the two rules meet in one small record: a zero parent is dropped while the absent list
  // stays as null.
  EXPECT_EQ(Json(HostAgentsRequest{}), R"({"data":null})");
  // With a parent set and an empty list present, both keys appear and data is [] instead of null.
  EXPECT_EQ(
      Json(HostAgentsRequest{.parent = 7, .data = std::vector<HostAgents>{}}),
      R"({"parent":7,"data":[]})");
  EXPECT_THAT(Json(HostAgents{}), HasSubstr(R"(,"agents":null})"));
  EXPECT_EQ(Json(Result{.status_code = 201}), R"({"statusCode":201})");
  EXPECT_EQ(Json(Result{.status_code = 409, .description = "dup"}),
            R"({"statusCode":409,"description":"dup"})");

  EXPECT_EQ(Json(TagsPayload{}), R"({"additions":null,"removals":null})");
  EXPECT_EQ(Json(TagsPayload{.additions = std::vector<Tag>{}}),
            R"({"additions":[],"removals":null})");
  // Both the tag and the task records in these cases are filled by position, so the expected text
  // also guards the order of their members.
  EXPECT_EQ(
      Json(TagsPayload{.additions = std::vector<Tag>{{"env", "prod"}},
                       .removals = std::vector<std::string>{"old"}}),
      R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})");

  EXPECT_EQ(
      Json(AgentStatus{.pid = 12,
                       .version = "1.0",
                       .started = 5,
                       .sha = "abc",
                       .ts = 6,
                       .tasks = std::vector<AgentTaskStatus>{{"MonitorCluster",
                                                              "OK", "ok", 6}}}),
      R"({"pid":12,"version":"1.0","started":5,"sha":"abc","ts":6,)"
      R"("tasks":[{"name":"MonitorCluster","status":"OK","event":"ok","ts":6}]})");
}

// Every field of every record set to something other than its zero value,
// so a field missing from a record's table, or read under another key than
// it is written, comes back different.
std::tuple<Host, Agent, HostAgents, HostAgentsRequest, Result,
           HostAgentsResponse, HostList, Event, Tag, TagsPayload, ConfigElem,
           ConfigData, AgentTaskStatus, AgentStatus>
FullRecords() {
  // Sample values, several to a line.
  // clang-format off
  const Host host{
      .id = 1, .uuid = "u", .created = 2, .updated = 3, .deleted = 4,
      .last_seen = 5, .parent = 6, .cluster = 7, .name = "n",
      .display_name = "d", .bindings = std::vector<std::string>{"b"},
      .type = "t", .description = "<&>", .status = -8,
      .tags = std::vector<nlohmann::json>{{{"k", 1.5}}, "s"}, .os = "linux",
      .arch = "amd64", .options = {{"o", "1"}}, .credentials = {{"c", "2"}},
      .discovered = 9, .hidden = true, .is_name_unique = true};
  // Strings are short but mostly distinct within the record, so two swapped keys are likely to
  // show up. The boolean flags are set to true because false is what a missing key would leave.
  const Agent agent{
      .agent = "a", .os_host = 1, .target_host = 2, .version = "v",
      .current_version = "cv", .cdn_path = "p", .checksum = "c",
      .checksum_sha256 = "s", .auto_upgrade = true, .is_supervisor = true,
      .running = true, .enabled = true, .active = true, .needs_restart = true,
      .commands_pending = 3, .status = "OK", .last_success_ts = 4,
      .last_error_ts = 5, .last_error_desc = "e", .last_error_event = "ev",
      .last_seen = 6, .config = {{"k", "v"}}};
  // The second agent is a default one, so a list mixing full and zero elements is covered too.
  const HostAgents pair{.host = host,
                        .agents = std::vector<Agent>{agent, Agent{}}};
  const Result result{.status_code = 409, .description = "dup"};
  // Values that need special treatment on the wire: -1e-7 takes exponent form, the digest is the
  // largest uint64, and the message is U+2028, which is written as an escape and must be decoded
  // again.
  const Event event{
      .start = 1, .uuid = "u", .host = 2, .type = "t", .category = "c",
      .group = "g", .metric = "m", .duration = 0.5, .level = "l",
      .score = -1e-7, .digest = 18446744073709551615u,
      .message = "\xe2\x80\xa8", .meta = "{}", .action = "a", .alert = 3,
      .internal = true, .resolved = true};
  // clang-format on
  const Tag tag{.key = "env", .value = "prod"};
  const ConfigElem elem{.value = "x", .source = "file", .sensitive = true};
  const AgentTaskStatus task{.name = "n", .status = "s", .event = "e", .ts = 7};
  // The order has to match the tuple in the return type. A new record needs an entry in both
  // places to be covered by the round-trip test, which takes its list of types from here.
  return {host,
          agent,
          pair,
          HostAgentsRequest{.parent = 5, .data = std::vector<HostAgents>{pair}},
          result,
          HostAgentsResponse{.data = std::vector<HostAgents>{pair},
                             .results = std::vector<Result>{result}},
          HostList{.data = std::vector<Host>{host, Host{}}},
          event,
          tag,
          TagsPayload{.additions = std::vector<Tag>{tag},
                      .removals = std::vector<std::string>{"old"}},
          elem,
          ConfigData{.elems =
                         std::map<std::string, ConfigElem>{
                             {"a", elem}, {"b", ConfigElem{}}}},
          task,
          AgentStatus{.pid = 1,
                      .version = "v",
                      .started = 2,
                      .sha = "s",
                      .ts = 3,
                      .tasks = std::vector<AgentTaskStatus>{task}}};
}

// Writes a record, reads it into a zero one and compares. The comparison is a plain == inside
// EXPECT_TRUE, with the record's kJsonName and JSON as the message, because the records have no
// printer of their own.
template <typename R>
void ExpectRoundTrip(const R& in) {
  const std::string text = Json(in);
  R back{};
  const Error err = FromJson(text, &back);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(back == in) << R::kJsonName << ": " << text;
}

TEST(Records, EveryRecordReadsBackAsWritten) {
  // Unpacks the tuple so that each record type gets its own instantiation of ExpectRoundTrip. The
  // parameters are const references, so decay_t is needed to get a type that can be created as a
  // zero record.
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
  // The map must exist before entries can be added, since dereferencing an empty optional is
  // undefined.
  cd.elems.emplace();
  (*cd.elems)["b"] =
      ConfigElem{.value = "x", .source = "cmdline", .sensitive = true};
  (*cd.elems)["a"] = ConfigElem{};
  (*cd.elems)["c"] = ConfigElem{.value = ""};
  // Element a is unset and c is set to "", so they must differ as null and "". The entries were
  // added as b, a, c and are expected in key order.
  EXPECT_EQ(Json(cd),
            R"({"Elems":{"a":{"value":null},)"
            R"("b":{"value":"x","source":"cmdline","sensitive":true},)"
            R"("c":{"value":""}}})");
  ConfigData back;
  ASSERT_FALSE(FromJson(Json(cd), &back));
  EXPECT_EQ(back.elems, cd.elems);
}

TEST(Reading, FillsKnownKeysAndIgnoresOthers) {
  // Mixes known keys with unknown ones at three levels ("extra", "unknown" and "more") holding an
  // array, an object and null. None of them may cause an error or disturb the neighbouring fields.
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
  // Stops the test here if the list is missing or has the wrong size, because the next line
  // indexes into it.
  ASSERT_TRUE(resp.data && resp.data->size() == 1);
  const HostAgents& ha = (*resp.data)[0];
  EXPECT_EQ(ha.host.id, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ha.host.uuid, "u1");
  EXPECT_EQ(ha.host.display_name, "shown");
  // Compares an optional with a plain vector: an unset optional is unequal, so this checks
  // presence and content at once.
  EXPECT_EQ(ha.host.bindings, std::vector<std::string>{"a:1"});
  EXPECT_EQ(ha.host.status, -1);
  ASSERT_TRUE(ha.host.tags && ha.host.tags->size() == 3);
  EXPECT_EQ((*ha.host.tags)[0], nlohmann::json::parse(R"({"k":"v"})"));
  EXPECT_EQ(ha.host.options, (StringMap{{"o", "1"}}));
  EXPECT_TRUE(ha.host.hidden);
  ASSERT_TRUE(ha.agents && ha.agents->size() == 1);
  EXPECT_EQ((*ha.agents)[0].agent, "ox-docdb-query");
  EXPECT_EQ((*ha.agents)[0].commands_pending, -3);
  EXPECT_EQ((*ha.agents)[0].config, (StringMap{{"binding", "x"}}));
  // The first result has no description key, so its field keeps the default "". The two results
  // against one host also show that the lists needn't match in length.
  EXPECT_EQ(resp.results, (std::vector<Result>{{201, ""}, {400, "bad"}}));
}

TEST(Reading, NullClearsListsAndOptionalsButLeavesScalars) {
  // Fields are filled beforehand so that "left alone" and "reset to zero" can be told apart after
  // reading null.
  Host h;
  h.name = "keep";
  h.id = 9;
  h.display_name = "d";
  h.bindings = std::vector<std::string>{"x"};
  h.options = {{"a", "b"}};
  ASSERT_FALSE(FromJson(
      R"({"name":null,"id":null,"displayName":null,"bindings":null,"options":null})",
      &h));
  // Strings and numbers ignore null and keep their value, optionals become nullopt, and the plain
  // map is emptied.
  EXPECT_EQ(h.name, "keep");
  EXPECT_EQ(h.id, 9u);
  EXPECT_FALSE(h.display_name);
  EXPECT_FALSE(h.bindings);
  EXPECT_TRUE(h.options.empty());
}

TEST(Reading, WrongTypesAreErrors) {
  // Several values are the first ones out of range: 4294967296 is 2^32 for uint32 and
  // 9223372036854775808 is 2^63 for int64. For containers the message depends on where the fault
  // lies: a string in place of the list reports type list, while a number inside it reports the
  // element type, string, still under the field's name.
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
    EXPECT_THAT(FromJson(text, &h).Message(), HasSubstr(want)) << text;
  }
  // The rest of the record is still read.
  Host h;
  // The bad id is reported although reading went on to uuid. A caller that gets an error may
  // therefore hold a partly filled record.
  EXPECT_THAT(FromJson(R"({"id":"x","uuid":"u"})", &h).Message(),
              HasSubstr("Host.id"));
  EXPECT_EQ(h.uuid, "u");
}

TEST(Reading, ObjectOfStrings) {
  // The map starts with an entry to show that reading an object merges into it. The null under b
  // creates an entry with "", since a new string is left at its default.
  StringMap m{{"kept", "1"}};
  EXPECT_FALSE(FromJson(R"({"a":"x","b":null})", &m));
  EXPECT_EQ(m, (StringMap{{"a", "x"}, {"b", ""}, {"kept", "1"}}));
  for (const char* bad : {R"(["a"])", R"({"a":1})", R"("s")", R"({"a":{}})"}) {
    StringMap x;
    EXPECT_TRUE(FromJson(bad, &x)) << bad;
  }
  // With an optional map, null resets the optional itself, where a plain map would just be
  // emptied.
  std::optional<StringMap> opt = StringMap{};
  EXPECT_FALSE(FromJson("null", &opt));
  EXPECT_FALSE(opt);
}

// Keys as the service's encoder may spell them: a key that names no field
// exactly is matched ignoring case (with the two non-ASCII letters that
// fold onto ASCII ones); an exact key wins wherever it stands.
TEST(Reading, KeysMatchIgnoringCaseWhenNoneMatchesExactly) {
  Host h;
  // Key folding applies to field names in any position of the record. The keys inside options are
  // data and keep their spelling, so "Keep" is not folded.
  ASSERT_FALSE(FromJson(
      R"({"ID":7,"UUID":"u","IsNameUnique":true,"lastseen":5,"Name":"n",)"
      R"("OPTIONS":{"Keep":"Case"},"Tags":[1]})",
      &h));
  EXPECT_EQ(h.id, 7u);
  EXPECT_EQ(h.uuid, "u");
  EXPECT_TRUE(h.is_name_unique);
  EXPECT_EQ(h.last_seen, 5u);
  EXPECT_EQ(h.name, "n");
  EXPECT_EQ(h.options, (StringMap{{"Keep", "Case"}}));  // map keys as sent
  ASSERT_TRUE(h.tags);

  // The exact key wins over a folded one, before or after it.
  for (const char* text : {R"({"ID":1,"id":2,"Id":3})", R"({"id":2,"ID":1})"}) {
    // A new host for each text. In the first, the exact "id" stands between two folded spellings,
    // so neither "first wins" nor "last wins" would explain the result of 2.
    Host x;
    ASSERT_FALSE(FromJson(text, &x));
    EXPECT_EQ(x.id, 2u) << text;
  }
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s; other letters and
  // near misses do not match.
  Tag t;
  // The literal is split after \xaa because a hex escape takes as many hex digits as follow, and
  // the E of "EY" would be read as part of it.
  ASSERT_FALSE(
      FromJson("{\"\xe2\x84\xaa"
               "EY\":\"k\",\"VALUE\":\"v\"}",
               &t));
  EXPECT_EQ(t, (Tag{"k", "v"}));
  Event e;
  // "typ" is one letter short, "group_" one too long, and the key with U+00FF in place of y must
  // not fold, so type and group stay empty. The long s in "start" does match.
  ASSERT_FALSE(
      FromJson("{\"Digest\":\"5\",\"\xc5\xbftart\":3,\"typ\":\"x\","
               "\"t\xc3\xbfpe\":\"y\",\"group_\":\"z\"}",
               &e));
  EXPECT_EQ(e.digest, 5u);
  EXPECT_EQ(e.start, 3u);
  EXPECT_EQ(e.type, "");
  EXPECT_EQ(e.group, "");
  // A folded key's value is checked as the field's type.
  EXPECT_THAT(FromJson(R"({"Hidden":1})", &h).Message(),
              HasSubstr("into Host.hidden of type bool"));
  // Folding works at depth as well: "elems" finds the field Elems, and "VALUE" finds the field of
  // a record held inside the map. The map key "a" is used as sent.
  ConfigData cd;
  ASSERT_FALSE(FromJson(R"({"elems":{"a":{"VALUE":"x"}}})", &cd));
  ASSERT_TRUE(cd.elems);
  EXPECT_EQ(cd.elems->at("a").value, "x");
}

// Text that is not valid UTF-8 is read as Go's decoder reads it: each bad
// byte, and each escaped surrogate without its other half, becomes U+FFFD;
// the rest of the answer is kept.
TEST(Reading, InvalidUtf8BecomesReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD, spelled out so the expected names don't depend on the source file's
  // encoding.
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
    EXPECT_EQ(h.name, c.name) << c.json;
    // The id comes before the damaged name and must be unaffected by the repair.
    EXPECT_EQ(h.id, 3u);
  }
  // In keys too, and in whole listings.
  HostList list;
  // The first host has a stray continuation byte in a value and the second has FE in a map key, so
  // the repair is seen to reach nested objects and keys.
  ASSERT_FALSE(
      FromJson("{\"data\":[{\"id\":1,\"name\":\"\x80\"},"
               "{\"id\":2,\"options\":{\"k\xfe\":\"v\"}}]}",
               &list));
  ASSERT_TRUE(list.data && list.data->size() == 2);
  EXPECT_EQ((*list.data)[0].name, fffd);
  EXPECT_EQ((*list.data)[1].options, (StringMap{{"k" + fffd, "v"}}));
  // Outside a string a bad byte is still a syntax error.
  EXPECT_THAT(ParseJson("[1,\xff]").error().Message(),
              HasSubstr("invalid JSON"));
}

TEST(ParseJson, EndOfInputAndSyntax) {
  // Input that is empty or just whitespace has its own error, which IsEndOfInput recognizes, so a
  // caller can tell "nothing was sent" from a damaged answer.
  EXPECT_TRUE(IsEndOfInput(ParseJson("").error()));
  EXPECT_TRUE(IsEndOfInput(ParseJson(" \r\n\t").error()));
  // Input cut off inside a value is a different error, "unexpected EOF", and IsEndOfInput is false
  // for it. The second case ends within a string, the first before the value begins.
  EXPECT_EQ(ParseJson(R"({"a":)").error().Message(), "unexpected EOF");
  EXPECT_EQ(ParseJson(R"({"a":"b)").error().Message(), "unexpected EOF");
  EXPECT_FALSE(IsEndOfInput(ParseJson(R"({"a":)").error()));
  EXPECT_THAT(ParseJson("[1,]").error().Message(), HasSubstr("invalid JSON"));
  EXPECT_THAT(ParseJson("<html>").error().Message(), HasSubstr("invalid JSON"));
  // The error names the fault, never the text the peer sent.
  EXPECT_THAT(ParseJson(R"({"token": s3cret})").error().Message(),
              Not(HasSubstr("s3cret")));
  // Reading stops after the first complete value, so what follows it is not an error.
  auto j = ParseJson(R"( {"a":1} trailing)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
}

TEST(ParseJson, NestingIsBoundedBeforeDecoding) {
  // Repeats the opening text depth times, then the closing text as often. For example, depth 2
  // with brackets gives [[]].
  auto nested = [](size_t depth, std::string_view open,
                   std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // A host listing whose tags nest 100000 deep: refused, never decoded.
  HostList list;
  // The nesting sits inside a field that accepts arbitrary JSON, where no record type would limit
  // its depth.
  Error err = FromJson(
      R"({"data":[{"id":1,"tags":)" + nested(100000, "[", "]") + "}]}", &list);
  EXPECT_EQ(err.Message(), "exceeded max depth");
  // One level over the limit of 10000. The innermost object has a key but no value and so isn't
  // valid JSON; getting the depth error shows that the limit is checked before the syntax fault is
  // reported.
  EXPECT_EQ(ParseJson(nested(10001, "{\"a\":", "}")).error().Message(),
            "exceeded max depth");
  // As deep as allowed, and brackets inside strings or after the value,
  // do not count.
  EXPECT_TRUE(ParseJson(nested(10000, "[", "]")));
  // 20000 brackets, twice the limit, but as string content they open nothing.
  EXPECT_TRUE(ParseJson("[\"" + std::string(20000, '[') + "\"]"));
  // Here they follow a finished value, so the depth count must end where the value does.
  EXPECT_TRUE(ParseJson("[1] " + std::string(20000, '[')));
}

}  // namespace
}  // namespace ox::api
