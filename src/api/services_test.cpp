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
    std::function<Error(Client&)> call;
    const char* method;
    const char* url;
    const char* json;  // "" for no body
    bool muted;
  };
  const Case cases[] = {
      {[](Client& c) {
         return c.Agents
             .CheckIn(
                 7, "ox-rivur-izodida",
                 AgentStatus{.Pid = 1, .Tasks = std::vector<AgentTaskStatus>{}})
             .err;
       },
       "POST", "https://api.test/v2/hosts/7/agents/ox-rivur-izodida/checkin",
       R"({"pid":1,"version":"","started":0,"sha":"","ts":0,"tasks":[]})",
       true},
      {[](Client& c) { return c.Agents.GetConfig(7, "a").err; }, "GET",
       "https://api.test/v2/hosts/7/agents/a/config", "{}", false},
      {[](Client& c) {
         return c.Agents.ReportConfig(7, "a", ConfigData{}).err;
       },
       "PUT", "https://api.test/v2/hosts/7/agents/a/config/current?version=1",
       R"({"Elems":{}})", true},
      {[](Client& c) {
         return c.Agents.SendProfile(7, "a", "heap", "\x01\x02\xff").err;
       },
       "POST", "https://api.test/v2/hosts/7/agents/a/profiles/heap",
       R"("AQL/")", true},
      {[](Client& c) {
         Event ev{.Group = "g"};
         return c.Events.Create(ev).err;
       },
       "POST", "https://api.test/v2/events",
       R"({"start":0,"uuid":"","host":0,"type":"","group":"g","metric":"",)"
       R"("duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})",
       true},
      {[](Client& c) { return c.Hosts.List({}).err; }, "GET",
       "https://api.test/v2/hosts", "{}", false},
      {[](Client& c) { return c.Hosts.Delete(99).err; }, "DELETE",
       "https://api.test/v2/hosts/99", "", true},
      {[](Client& c) {
         return c.Hosts.RegisterMultiple(HostAgentsRequest{.Parent = 5}).err;
       },
       "PUT", "https://api.test/v2/hosts?multi=true",
       R"({"parent":5,"data":null})", true},
      {[](Client& c) { return c.Hosts.GetCredentials(3, "docdb").err; }, "GET",
       "https://api.test/v2/hosts/3/credentials?type=docdb", "{}", false},
      {[](Client& c) {
         return c.Hosts
             .SetCredentials(3, "docdb", {{"user", "u"}, {"pass", "p"}})
             .err;
       },
       "PUT", "https://api.test/v2/hosts/3/credentials?type=docdb",
       R"({"pass":"p","user":"u"})", true},
      {[](Client& c) {
         return c.Hosts.ReportVariables(3, {{"docdb.Engine", "docdb"}}).err;
       },
       "PUT", "https://api.test/v2/hosts/3/variables",
       R"({"docdb.Engine":"docdb"})", true},
      {[](Client& c) {
         return c.Hosts.ModifyTags(3, std::vector<Tag>{}, std::nullopt).err;
       },
       "PUT", "https://api.test/v2/hosts/3/tags",
       R"({"additions":[],"removals":null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fake_.ClearRequests();
    client_->SetReadOnly(false);
    ASSERT_FALSE(c.call(*client_));
    ASSERT_EQ(fake_.Requests().size(), 1u);
    const net::Request req = fake_.Requests()[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.url.String(), c.url);
    EXPECT_EQ(SentJson(req), c.json);

    fake_.ClearRequests();
    client_->SetReadOnly(true);
    ASSERT_FALSE(c.call(*client_));
    EXPECT_EQ(fake_.Requests().size(), c.muted ? 0u : 1u);
  }
}

TEST_F(ServicesTest, ReportConfigMasksSecretsOnACopy) {
  ConfigData cd;
  cd.Elems.emplace();
  auto& e = *cd.Elems;
  e["secret-key"] = {
      .Value = "hunter2", .Source = "cmdline", .Sensitive = true};
  e["secret-"] = {.Value = "v"};
  e["secret-empty"] = {.Value = "", .Source = "cfgfile"};
  e["secret-absent"] = {.Source = "environ"};
  e["secret"] = {.Value = "plain"};
  e["my-secret-x"] = {.Value = "kept"};
  e["api-token"] = {.Sensitive = true};
  const ConfigData original = cd;

  ASSERT_FALSE(client_->Agents.ReportConfig(1, "a", cd).err);
  EXPECT_EQ(cd.Elems, original.Elems);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(
      SentJson(fake_.Requests()[0]),
      R"({"Elems":{"api-token":{"value":null,"sensitive":true},)"
      R"("my-secret-x":{"value":"kept"},"secret":{"value":"plain"},)"
      R"("secret-":{"value":"secret"},)"
      R"("secret-absent":{"value":null,"source":"environ"},)"
      R"("secret-empty":{"value":"","source":"cfgfile"},)"
      R"("secret-key":{"value":"secret","source":"cmdline","sensitive":true}}})");
}

TEST_F(ServicesTest, ReportConfigAnswerMustBeAnObjectOfStrings) {
  fake_.AnswerWith(JsonResponse(200, "200 OK", R"({"ok":"yes"})"));
  EXPECT_FALSE(client_->Agents.ReportConfig(1, "a", ConfigData{}).err);
  fake_.AnswerWith(JsonResponse(200, "200 OK", R"(["ok"])"));
  EXPECT_TRUE(client_->Agents.ReportConfig(1, "a", ConfigData{}).err);
}

TEST_F(ServicesTest, CreateFillsTheSystemGroupIntoTheCallersEvent) {
  Event ev{.Type = "Agent Startup"};
  ASSERT_FALSE(client_->Events.Create(ev).err);
  EXPECT_EQ(ev.Group, "system");
  EXPECT_THAT(SentJson(fake_.Requests().at(0)),
              HasSubstr(R"("group":"system")"));

  // Dry-run still fills the group: the caller sees the same record.
  client_->SetReadOnly(true);
  Event muted;
  EventsService& events = client_->Events;
  Reply r = events.Create(muted);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(muted.Group, "system");
}

TEST_F(ServicesTest, ListMergesParameterMapsIntoTheQuery) {
  fake_.AnswerWith(JsonResponse(
      200, "200 OK",
      R"({"data":[{"id":1,"uuid":"a","type":"docdb"},{"id":2,"uuid":"b"}]})"));
  HostsService& hosts = client_->Hosts;
  auto r = hosts.List({{{"host", 12}, {"nest", "x y"}, {"noCache", "false"}},
                       {{"noCache", true}, {"f", 1.5}}});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(fake_.Requests().at(0).url.String(),
            "https://api.test/v2/hosts?f=1.5&host=12&nest=x+y&noCache=true");
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].UUID, "a");
  EXPECT_EQ(r.value[1].ID, 2u);

  fake_.AnswerWith(JsonResponse(200, "200 OK", R"({"data":null})"));
  r = hosts.List({{{"host", "(^4 and not 4)"}, {"nest", ""}}});
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.value, IsEmpty());
  EXPECT_EQ(fake_.Requests().at(1).url.String(),
            "https://api.test/v2/hosts?host=%28%5E4+and+not+4%29&nest=");
}

TEST_F(ServicesTest, CredentialsNeedAType) {
  HostsService& hosts = client_->Hosts;
  auto got = hosts.GetCredentials(3, "");
  EXPECT_EQ(got.err, ErrEmptyHostType());
  EXPECT_EQ(got.err.message(), "empty host type");
  EXPECT_FALSE(got.value);
  EXPECT_FALSE(got.response);
  Reply set = hosts.SetCredentials(3, "", {{"user", "u"}});
  EXPECT_EQ(set.err.message(), "empty host type");
  EXPECT_FALSE(set.response);
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(ServicesTest, GetCredentialsAnswers) {
  struct Case {
    net::Response resp;
    bool ok;
    std::optional<StringMap> want;
  };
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
    auto r = client_->Hosts.GetCredentials(3, "docdb");
    EXPECT_EQ(!r.err, c.ok) << r.err.message();
    ASSERT_TRUE(r.response);
    if (c.ok) {
      EXPECT_EQ(r.value, c.want);
    }
  }
}

TEST_F(ServicesTest, GetConfigIsAbsentWithoutBody) {
  fake_.AnswerWith(MakeResponse(200, "200 OK", "", 0));
  auto r = client_->Agents.GetConfig(1, "a");
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);

  fake_.AnswerWith(JsonResponse(200, "200 OK", R"({"log-level":"debug"})"));
  r = client_->Agents.GetConfig(1, "a");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, (StringMap{{"log-level", "debug"}}));

  fake_.AnswerWith(JsonResponse(200, "200 OK", R"([1])"));
  EXPECT_TRUE(client_->Agents.GetConfig(1, "a").err);
}

TEST_F(ServicesTest, RegisterMultipleAlwaysReturnsAResponseRecord) {
  client_->SetReadOnly(true);
  auto muted = client_->Hosts.RegisterMultiple(HostAgentsRequest{});
  EXPECT_FALSE(muted.err);
  EXPECT_EQ(muted.response->status, "200 OK");
  EXPECT_FALSE(muted.value.Data);
  EXPECT_FALSE(muted.value.Results);

  client_->SetReadOnly(false);
  fake_.AnswerWith(JsonResponse(
      207, "207 Multi-Status",
      R"({"data":[{"host":{"id":11,"uuid":"k"},"agents":[]}],)"
      R"("results":[{"statusCode":409,"description":"exists"}]})"));
  HostAgentsRequest req;
  req.Parent = 5;
  req.Data =
      std::vector<HostAgents>{{.Host = Host{.UUID = "k", .Type = "docdb"},
                               .Agents = std::vector<Agent>{}}};
  auto r = client_->Hosts.RegisterMultiple(req);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.value.Data);
  EXPECT_EQ((*r.value.Data)[0].Host.ID, 11u);
  EXPECT_EQ(r.value.Results, (std::vector<Result>{{409, "exists"}}));
  EXPECT_THAT(SentJson(fake_.Requests().at(0)),
              HasSubstr(R"({"parent":5,"data":[{"host":{"id":0,"uuid":"k",)"));
}

TEST(MergeParams, LaterMapWinsAndValuesUseTheirTextForm) {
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
