/*
 * Runs the services through a Client whose transport is a fake: a test sets an answer, calls an
 * operation, then compares the recorded request and the decoded reply. The fake's request record
 * and the client's read-only switch keep their state within a test, so a test either clears the
 * record or indexes into it, and sets the switch back when it needs real sending again. One table
 * pins the request of each operation, further tests cover masking, defaults and answer shapes, and
 * the parameter merge is tested without a client.
 */
#include "api/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/client.h"
#include "support/api_fixtures.h"

namespace ox::api {
namespace {

using testing::ClientTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonResponse;
using testing::MakeResponse;
using testing::SentJson;

using ServicesTest = ClientTest;

// Method, URL and body of every operation, and whether dry-run mutes it.
TEST_F(ServicesTest, OperationsSendTheirRequests) {
  struct Case {
    // Returns only the error, so that operations with different reply types fit one signature.
    std::function<Error(Client&)> call;
    const char* method;
    const char* url;
    const char* json;  // "" for no body
    bool muted;
  };
  const Case cases[] = {
      {[](Client& c) {
         // The task list is present but empty and is written as []. Fields left unset still appear
         // with their zero values.
         return c.agents
             .CheckIn(
                 7, "ox-rivur-izodida",
                 AgentStatus{.pid = 1, .tasks = std::vector<AgentTaskStatus>{}})
             .err;
       },
       "POST", "https://api.test/v2/hosts/7/agents/ox-rivur-izodida/checkin",
       R"({"pid":1,"version":"","started":0,"sha":"","ts":0,"tasks":[]})",
       true},
      {[](Client& c) { return c.agents.GetConfig(7, "a").err; }, "GET",
       "https://api.test/v2/hosts/7/agents/a/config", "{}", false},
      {[](Client& c) {
         // The record has no map at all, yet the body holds an empty one because MaskSecrets
         // creates it.
         return c.agents.ReportConfig(7, "a", ConfigData{}).err;
       },
       "PUT", "https://api.test/v2/hosts/7/agents/a/config/current?version=1",
       R"({"Elems":{}})", true},
      {[](Client& c) {
         // The bytes 01 02 ff split into the 6-bit groups 0, 16, 11 and 63, which base64 writes as
         // A, Q, L and /. The quotes in the expected text belong to the JSON string.
         return c.agents.SendProfile(7, "a", "heap", "\x01\x02\xff").err;
       },
       "POST", "https://api.test/v2/hosts/7/agents/a/profiles/heap",
       R"("AQL/")", true},
      {[](Client& c) {
         Event ev{.group = "g"};
         return c.events.Create(ev).err;
       },
       "POST", "https://api.test/v2/events",
       R"({"start":0,"uuid":"","host":0,"type":"","group":"g","metric":"",)"
       R"("duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})",
       true},
      {[](Client& c) { return c.hosts.List({}).err; }, "GET",
       "https://api.test/v2/hosts", "{}", false},
      {[](Client& c) { return c.hosts.Delete(99).err; }, "DELETE",
       "https://api.test/v2/hosts/99", "", true},
      {[](Client& c) {
         // Only the parent is set; the absent host list is written as null.
         return c.hosts.RegisterMultiple(HostAgentsRequest{.parent = 5}).err;
       },
       "PUT", "https://api.test/v2/hosts?multi=true",
       R"({"parent":5,"data":null})", true},
      {[](Client& c) { return c.hosts.GetCredentials(3, "docdb").err; }, "GET",
       "https://api.test/v2/hosts/3/credentials?type=docdb", "{}", false},
      {[](Client& c) {
         // The user is given first but the password comes first in the body, since the keys go out
         // sorted.
         return c.hosts
             .SetCredentials(3, "docdb", {{"user", "u"}, {"pass", "p"}})
             .err;
       },
       "PUT", "https://api.test/v2/hosts/3/credentials?type=docdb",
       R"({"pass":"p","user":"u"})", true},
      {[](Client& c) {
         return c.hosts.ReportVariables(3, {{"docdb.Engine", "docdb"}}).err;
       },
       "PUT", "https://api.test/v2/hosts/3/variables",
       R"({"docdb.Engine":"docdb"})", true},
      {[](Client& c) {
         // One call shows both forms: the empty list becomes [] and the absent one null.
         return c.hosts.ModifyTags(3, std::vector<Tag>{}, std::nullopt).err;
       },
       "PUT", "https://api.test/v2/hosts/3/tags",
       R"({"additions":[],"removals":null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fake_.ClearRequests();
    // Needed on each turn because the second half of the previous row left the client read-only.
    client_->SetReadOnly(false);
    // No answer is set here, so the fake's default reply must suit operations that decode as well
    // as those that do not.
    ASSERT_FALSE(c.call(*client_));
    ASSERT_EQ(fake_.Requests().size(), 1u);
    const net::Request req = fake_.Requests()[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.url.String(), c.url);
    EXPECT_EQ(SentJson(req), c.json);

    fake_.ClearRequests();
    client_->SetReadOnly(true);
    ASSERT_FALSE(c.call(*client_));
    // A muted write reports no error although nothing was sent; reads go out in both modes.
    EXPECT_EQ(fake_.Requests().size(), c.muted ? 0u : 1u);
  }
}

TEST_F(ServicesTest, ReportConfigMasksSecretsOnACopy) {
  ConfigData cd;
  cd.elems.emplace();
  auto& e = *cd.elems;
  // The entries walk along the edges of the mask rule: an ordinary match, the prefix alone, an
  // empty value, an absent value, the name without its dash, and the prefix in the middle of a
  // name.
  e["secret-key"] = {
      .value = "hunter2", .source = "cmdline", .sensitive = true};
  e["secret-"] = {.value = "v"};
  e["secret-empty"] = {.value = "", .source = "cfgfile"};
  e["secret-absent"] = {.source = "environ"};
  e["secret"] = {.value = "plain"};
  e["my-secret-x"] = {.value = "kept"};
  e["api-token"] = {.sensitive = true};
  // Taken before the call, so that a change made to the caller's record would show.
  const ConfigData original = cd;

  ASSERT_FALSE(client_->agents.ReportConfig(1, "a", cd).err);
  EXPECT_EQ(cd.elems, original.elems);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  // An absent value is written as null, while an unset source or sensitive flag is left out. Keys
  // are sorted, so "secret" comes before "secret-".
  EXPECT_EQ(
      SentJson(fake_.Requests()[0]),
      R"({"Elems":{"api-token":{"value":null,"sensitive":true},)"
      R"("my-secret-x":{"value":"kept"},"secret":{"value":"plain"},)"
      R"("secret-":{"value":"secret"},)"
      R"("secret-absent":{"value":null,"source":"environ"},)"
      R"("secret-empty":{"value":"","source":"cfgfile"},)"
      R"("secret-key":{"value":"secret","source":"cmdline","sensitive":true}}})");
}

// ReportConfig drops the decoded answer, but a body of the wrong shape must still surface as an
// error.
TEST_F(ServicesTest, ReportConfigAnswerMustBeAnObjectOfStrings) {
  fake_.AnswerWith(JsonResponse(200, "200 OK", R"({"ok":"yes"})"));
  EXPECT_FALSE(client_->agents.ReportConfig(1, "a", ConfigData{}).err);
  fake_.AnswerWith(JsonResponse(200, "200 OK", R"(["ok"])"));
  EXPECT_TRUE(client_->agents.ReportConfig(1, "a", ConfigData{}).err);
}

TEST_F(ServicesTest, CreateFillsTheSystemGroupIntoTheCallersEvent) {
  Event ev{.type = "Agent Startup"};
  ASSERT_FALSE(client_->events.Create(ev).err);
  EXPECT_EQ(ev.group, "system");
  EXPECT_THAT(SentJson(fake_.Requests().at(0)),
              HasSubstr(R"("group":"system")"));

  // Dry-run still fills the group: the caller sees the same record.
  client_->SetReadOnly(true);
  Event muted;
  EventsService& events = client_->events;
  Reply r = events.Create(muted);
  EXPECT_FALSE(r.err);
  // A muted call still carries a response with status 200, so callers need no special case for
  // dry-run.
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(muted.group, "system");
}

TEST_F(ServicesTest, ListMergesParameterMapsIntoTheQuery) {
  fake_.AnswerWith(JsonResponse(
      200, "200 OK",
      R"({"data":[{"id":1,"uuid":"a","type":"docdb"},{"id":2,"uuid":"b"}]})"));
  HostsService& hosts = client_->hosts;
  // The key noCache is in both maps, first as text and then as a boolean, and the later one wins.
  // The URL lists the keys in sorted order and writes the space in "x y" as a plus sign.
  auto r = hosts.List({{{"host", 12}, {"nest", "x y"}, {"noCache", "false"}},
                       {{"noCache", true}, {"f", 1.5}}});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(fake_.Requests().at(0).url.String(),
            "https://api.test/v2/hosts?f=1.5&host=12&nest=x+y&noCache=true");
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].uuid, "a");
  EXPECT_EQ(r.value[1].id, 2u);

  fake_.AnswerWith(JsonResponse(200, "200 OK", R"({"data":null})"));
  // An empty parameter value is kept and sent as "nest=" instead of being dropped.
  r = hosts.List({{{"host", "(^4 and not 4)"}, {"nest", ""}}});
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.value, IsEmpty());
  // Index 1, because the record still holds the request of the first call.
  EXPECT_EQ(fake_.Requests().at(1).url.String(),
            "https://api.test/v2/hosts?host=%28%5E4+and+not+4%29&nest=");
}

TEST_F(ServicesTest, CredentialsNeedAType) {
  HostsService& hosts = client_->hosts;
  auto got = hosts.GetCredentials(3, "");
  EXPECT_EQ(got.err, ErrEmptyHostType());
  EXPECT_EQ(got.err.Message(), "empty host type");
  // The value is absent, not an empty map, which tells a refused call from an answer without a
  // body.
  EXPECT_FALSE(got.value);
  EXPECT_FALSE(got.response);
  Reply set = hosts.SetCredentials(3, "", {{"user", "u"}});
  EXPECT_EQ(set.err.Message(), "empty host type");
  EXPECT_FALSE(set.response);
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(ServicesTest, GetCredentialsAnswers) {
  struct Case {
    net::Response resp;
    bool ok;
    std::optional<StringMap> want;
  };
  // An empty body keeps the map created beforehand, whether the declared length is 0 or unknown
  // (-1). A JSON null clears it, and an array or a numeric member such as 27017 is a decode error.
  const Case cases[] = {
      {MakeResponse(200, "200 OK", "", 0), true, StringMap{}},
      {MakeResponse(200, "200 OK", "", -1), true, StringMap{}},
      {JsonResponse(200, "200 OK", R"({"user":"u","sslEnabled":"true"})"), true,
       StringMap{{"sslEnabled", "true"}, {"user", "u"}}},
      {JsonResponse(200, "200 OK", "null"), true, std::nullopt},
      {JsonResponse(200, "200 OK", R"(["user"])"), false, {}},
      {JsonResponse(200, "200 OK", R"({"port":27017})"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resp.body);
    fake_.AnswerWith(c.resp);
    auto r = client_->hosts.GetCredentials(3, "docdb");
    EXPECT_EQ(!r.err, c.ok) << r.err.Message();
    // The response must be there even when decoding failed.
    ASSERT_TRUE(r.response);
    // After an error the value is not compared, so callers should not rely on its content.
    if (c.ok) {
      EXPECT_EQ(r.value, c.want);
    }
  }
}

// Unlike GetCredentials, GetConfig creates no map beforehand, so the same bodyless answer leaves
// its value absent.
TEST_F(ServicesTest, GetConfigIsAbsentWithoutBody) {
  fake_.AnswerWith(MakeResponse(200, "200 OK", "", 0));
  auto r = client_->agents.GetConfig(1, "a");
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);

  fake_.AnswerWith(JsonResponse(200, "200 OK", R"({"log-level":"debug"})"));
  r = client_->agents.GetConfig(1, "a");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, (StringMap{{"log-level", "debug"}}));

  fake_.AnswerWith(JsonResponse(200, "200 OK", R"([1])"));
  EXPECT_TRUE(client_->agents.GetConfig(1, "a").err);
}

TEST_F(ServicesTest, RegisterMultipleAlwaysReturnsAResponseRecord) {
  client_->SetReadOnly(true);
  auto muted = client_->hosts.RegisterMultiple(HostAgentsRequest{});
  EXPECT_FALSE(muted.err);
  EXPECT_EQ(muted.response->status, "200 OK");
  EXPECT_FALSE(muted.value.data);
  EXPECT_FALSE(muted.value.results);

  client_->SetReadOnly(false);
  // Status 207 lies below the error limit of 299, so the call succeeds although one result inside
  // reports 409.
  fake_.AnswerWith(JsonResponse(
      207, "207 Multi-Status",
      R"({"data":[{"host":{"id":11,"uuid":"k"},"agents":[]}],)"
      R"("results":[{"statusCode":409,"description":"exists"}]})"));
  HostAgentsRequest req;
  req.parent = 5;
  req.data =
      std::vector<HostAgents>{{.host = Host{.uuid = "k", .type = "docdb"},
                               .agents = std::vector<Agent>{}}};
  auto r = client_->hosts.RegisterMultiple(req);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.value.data);
  EXPECT_EQ((*r.value.data)[0].host.id, 11u);
  EXPECT_EQ(r.value.results, (std::vector<Result>{{409, "exists"}}));
  // The unset id goes out as 0; the id 11 comes from the answer.
  EXPECT_THAT(SentJson(fake_.Requests().at(0)),
              HasSubstr(R"({"parent":5,"data":[{"host":{"id":0,"uuid":"k",)"));
}

TEST(MergeParams, LaterMapWinsAndValuesUseTheirTextForm) {
  // The largest uint64_t, 2^64 - 1, checks the unsigned branch, which a detour through int64_t
  // would break; -2 checks the signed one.
  EXPECT_EQ(MergeParams({{{"a", 1}, {"b", "x"}, {"c", false}},
                         {{"a", uint64_t{18446744073709551615u}}, {"d", -2}}}),
            (std::map<std::string, std::string>{{"a", "18446744073709551615"},
                                                {"b", "x"},
                                                {"c", "false"},
                                                {"d", "-2"}}));
  EXPECT_THAT(MergeParams({}), IsEmpty());
}

}  // namespace
}  // namespace ox::api
