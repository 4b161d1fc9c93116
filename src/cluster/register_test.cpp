// Registration of new instance hosts and deletion of vanished ones: the
// request, the service's answers, and how each outcome is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "api/client.h"
#include "cluster/monitor.h"
#include "support/cluster_fixtures.h"

namespace ox::cluster::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(MonitorTest, NewInstanceEntryIsASiblingWithBothCollectors) {
  cloud_->instances = {MakeInstance("docs-1")};
  ASSERT_TRUE(Run());
  ASSERT_EQ(hosts_.registrations.size(), 1u);
  const api::HostAgents& e = (*hosts_.registrations[0].Data).at(0);
  const std::string binding = "docs-1.docdb.example:27017";
  api::Host want{
      .UUID = InstanceKey(42, InstanceArn("docs-1")),
      .Parent = kParentHost,
      .Cluster = kClusterHost,
      .Name = "docs-1",
      .Type = "docdb",
      .Description = "DocumentDB instance listening on " + binding,
      .Os = "freebsd",
      .Arch = "amd64",
      .Options = {{"query-capture", "sniff"}},
      // The common credentials of the cluster host record; never its ARN.
      .Credentials = {{"host", "docs-1.docdb.example"},
                      {"port", "27017"},
                      {"user", "admin"},
                      {"pass", "s3cr3t-pw"},
                      {"sslEnabled", "true"}},
  };
  EXPECT_EQ(e.Host, want);
  ASSERT_TRUE(e.Agents);
  EXPECT_EQ(
      *e.Agents,
      (std::vector<api::Agent>{
          {.Agent = "ox-docdb-query", .Config = {{"binding", binding}}},
          {.Agent = "ox-docdb-metrics", .Config = {{"binding", binding}}}}));
}

TEST_F(MonitorTest, ClusterHostWithoutCredentialsGivesOnlyHostAndPort) {
  hosts_.hosts[kClusterHost].Credentials.clear();
  auto inst = MakeInstance("docs-1");
  inst.Endpoint->Port.reset();
  cloud_->instances = {inst};
  ASSERT_TRUE(Run());
  const api::Host& h = (*hosts_.registrations[0].Data)[0].Host;
  EXPECT_EQ(h.Credentials,
            (api::StringMap{{"host", "docs-1.docdb.example"}, {"port", "0"}}));
  EXPECT_EQ(h.Description,
            "DocumentDB instance listening on docs-1.docdb.example:0");
}

TEST_F(MonitorTest, InstanceWithoutEndpointIsLeftOut) {
  auto inst = MakeInstance("docs-1");
  inst.Endpoint.reset();
  cloud_->instances = {inst};
  ASSERT_TRUE(Run(2));
  // The service is still called, with no entries, every cycle.
  EXPECT_EQ(hosts_.Count("RegisterMultiple"), 2);
  EXPECT_THAT(*hosts_.registrations[0].Data, IsEmpty());
  EXPECT_EQ(
      log_.Count("WARN", "DocumentDB instance docs-1 endpoint is unknown"), 2);
  EXPECT_EQ(log_.Count("INFO", "Registration successful for 0 host(s)"), 2);
  EXPECT_THAT(Drain(events_), IsEmpty());
}

// One new instance (docs-3) beside two known ones, with the service's answer
// to the registration varied.
TEST_F(MonitorTest, RegistrationOutcomes) {
  const std::string k1 = InstanceKey(42, InstanceArn("docs-1"));
  const std::string k3 = InstanceKey(42, InstanceArn("docs-3"));
  // The request walks the instances in key order.
  std::vector<std::string> keys = {k1, InstanceKey(42, InstanceArn("docs-2")),
                                   k3};
  std::sort(keys.begin(), keys.end());
  const size_t k3Index = std::find(keys.begin(), keys.end(), k3) - keys.begin();
  struct Case {
    std::string name;
    std::function<void(FakeHosts&)> arrange;
    std::vector<std::string> warnings;  // in order
    std::vector<std::string> states;    // before the cycle's final OK
    std::string event;                  // "" for none
  };
  // The service's answer, then `edit` applied to the item at the position
  // of the entry with `uuid` (the request is in no particular order).
  using Edit = std::function<void(api::HostAgentsResponse&, size_t)>;
  auto answerWith = [](std::string uuid, Edit edit) {
    return [uuid, edit](FakeHosts& h) {
      h.registerAnswer = [&h, uuid, edit](const api::HostAgentsRequest& req) {
        auto resp = h.Register(req);
        const auto& d = *req.Data;
        const auto at = std::find_if(d.begin(), d.end(), [&](const auto& e) {
          return e.Host.UUID == uuid;
        });
        edit(resp, static_cast<size_t>(at - d.begin()));
        return resp;
      };
    };
  };
  const Case cases[] = {
      {"all registered", [](FakeHosts&) {}, {}, {}, ""},
      {"two results for three entries",
       answerWith("", [](api::HostAgentsResponse& r,
                         size_t) { r.Results->pop_back(); }),
       {"WARN Registration of 3 host(s) returned 3 data and 2 result item(s)",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"entry refused without description",
       answerWith(k3, [](api::HostAgentsResponse& r,
                         size_t i) { (*r.Results)[i] = {.StatusCode = 409}; }),
       {"WARN Error registering host " + k3 + ": HTTP Status Code: 409",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"entry refused with description",
       answerWith(k1,
                  [](api::HostAgentsResponse& r, size_t i) {
                    (*r.Results)[i] = {.StatusCode = 422,
                                       .Description = "bad host"};
                  }),
       {"WARN Error registering host " + k1 + ": bad host",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"answered for another host",
       answerWith(k3, [](api::HostAgentsResponse& r,
                         size_t i) { (*r.Data)[i].Host.UUID = "other"; }),
       {"WARN Attempt to register docdb host " + k3 +
            " returned docdb host other (index " + std::to_string(k3Index) +
            ")",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"time-out",
       [](FakeHosts& h) {
         h.Fail("RegisterMultiple",
                Error("net/http: timeout awaiting response headers",
                      ErrorKind::kTimeout));
       },
       {"WARN Error in host registration: net/http: timeout awaiting response "
        "headers"},
       {"Warn"},
       ""},
      {"service unavailable",
       [](FakeHosts& h) {
         h.Fail("RegisterMultiple", Error("503 Service Unavailable"), 503);
       },
       {"WARN Error in host registration: 503 Service Unavailable"},
       {"Warn"},
       ""},
      {"not found",
       [](FakeHosts& h) {
         h.Fail("RegisterMultiple", Error("404 Not Found"), 404);
       },
       {"WARN Error in host registration: 404 Not Found"},
       {"Error"},
       "404 Not Found"},
      {"connection refused",
       [](FakeHosts& h) {
         h.Fail("RegisterMultiple", Error("dial tcp: connection refused"));
       },
       {"WARN Error in host registration: dial tcp: connection refused"},
       {"Error"},
       "dial tcp: connection refused"},
  };
  const FakeHosts pristine = [&] {
    AddKnownHost("docs-1", 201);
    AddKnownHost("docs-2", 202);
    return hosts_;
  }();
  cloud_->instances = {MakeInstance("docs-1"), MakeInstance("docs-2"),
                       MakeInstance("docs-3")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_ = pristine;
    c.arrange(hosts_);
    Restart();
    log_.Clear();
    state_->Clear();
    ASSERT_TRUE(Run());

    std::vector<std::string> warnings;
    for (const std::string& l : log_.Tagged()) {
      if (l.starts_with("WARN")) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings);
    std::vector<std::string> states = c.states;
    states.push_back("OK");  // the end of the cycle overwrites them
    EXPECT_EQ(state_->Reports(), states);
    auto events = Drain(events_);
    if (c.event.empty()) {
      EXPECT_THAT(events, IsEmpty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Type, "Host Registration");
      EXPECT_EQ(events[0].Level, "warn");
      EXPECT_EQ(events[0].Message, c.event);
      EXPECT_EQ(events[0].Host, kClusterHost);
    }
    if (warnings.empty()) {
      EXPECT_EQ(log_.Count("INFO", "Registration successful for 3 host(s)"), 1);
    }
  }
}

TEST_F(MonitorTest, FailedDeletionIsRetriedNextCycle) {
  AddKnownHost("gone", 203);
  const std::string key = InstanceKey(42, InstanceArn("gone"));
  hosts_.Fail("Delete:203", Error("500 Internal Server Error"), 500, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(log_.Count("WARN", "Error deleting host id 203 gone(" + key +
                                   "): 500 Internal Server Error"),
            1);
  EXPECT_EQ(state_->Reports(), (std::vector<std::string>{"Warn", "OK"}));
  ASSERT_TRUE(Run());
  EXPECT_EQ(hosts_.Count("Delete:203"), 2);
  EXPECT_EQ(log_.Count("INFO", "Deleted host id 203 gone(" + key + ")"), 1);
  // An empty instance list is an answer: every known host goes.
  EXPECT_FALSE(hosts_.hosts.contains(203));
}

// Dry-run: the real client answers registration and deletion without
// asking the service. Everything else comes from the fakes.
TEST_F(MonitorTest, DryRunRegistrationFailsEveryEntryAndDeletionIsLogged) {
  // Nothing may be sent: there is no transport to send with.
  auto client = api::NewClient("token", "http://127.0.0.1:9", nullptr);
  client->SetReadOnly(true);
  struct DryRunHosts final : hostsClient {
    FakeHosts& fake;
    api::HostsService& real;
    DryRunHosts(FakeHosts& f, api::HostsService& r) : fake(f), real(r) {}
    ReplyWith<std::vector<api::Host>> List(
        const std::vector<api::Params>& p) override {
      return fake.List(p);
    }
    Reply Delete(uint64_t id) override { return real.Delete(id); }
    ReplyWith<api::HostAgentsResponse> RegisterMultiple(
        const api::HostAgentsRequest& r) override {
      return real.RegisterMultiple(r);
    }
    ReplyWith<std::optional<api::StringMap>> GetCredentials(
        uint64_t id, std::string_view t) override {
      return fake.GetCredentials(id, t);
    }
    Reply SetCredentials(uint64_t id, std::string_view t,
                         const api::StringMap& c) override {
      return real.SetCredentials(id, t, c);
    }
  } dry(hosts_, client->Hosts);
  deps_.hosts = &dry;

  AddKnownHost("gone", 203);
  cloud_->instances = {MakeInstance("docs-1")};
  ASSERT_TRUE(Run());
  const std::string gone = InstanceKey(42, InstanceArn("gone"));
  EXPECT_EQ(log_.Count("WARN",
                       "Registration of 1 host(s) returned 0 data and 0 "
                       "result item(s)"),
            1);
  EXPECT_EQ(log_.Count("WARN", "Registration failed for 1 out of 1 host(s)"),
            1);
  EXPECT_EQ(log_.Count("INFO", "Deleted host id 203 gone(" + gone + ")"), 1);
  EXPECT_EQ(Drain(events_).size(), 1u);
  EXPECT_EQ(client->GetStats().requests, 0u);
}

}  // namespace
}  // namespace ox::cluster::testing
