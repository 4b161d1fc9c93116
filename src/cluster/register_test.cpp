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

// Runs monitor cycles against a fake cloud and a fake host service and checks what they leave
// behind: recorded requests, log lines, state reports and events. Each test arranges the fakes
// first, calls Run, and then reads the results. RegistrationOutcomes drives one setup through a
// table of service answers, restoring the fake service before each case. The last test routes
// registration and deletion to the real client in read-only mode while listing still comes from
// the fake.
TEST_F(MonitorTest, NewInstanceEntryIsASiblingWithBothCollectors) {
  cloud->instances = {MakeInstance("docs-1")};
  ASSERT_TRUE(Run());
  ASSERT_EQ(hosts.registrations.size(), 1u);
  const api::HostAgents& e = (*hosts.registrations[0].data).at(0);
  const std::string binding = "docs-1.docdb.example:27017";
  api::Host want{
      .uuid = InstanceKey(42, InstanceArn("docs-1")),
      .parent = kParentHost,
      .cluster = kClusterHost,
      .name = "docs-1",
      .type = "docdb",
      .description = "DocumentDB instance listening on " + binding,
      .os = "freebsd",
      .arch = "amd64",
      .options = {{"query-capture", "sniff"}},
      // The common credentials of the cluster host record; never its ARN.
      .credentials = {{"host", "docs-1.docdb.example"},
                      {"port", "27017"},
                      {"user", "admin"},
                      {"pass", "s3cr3t-pw"},
                      {"sslEnabled", "true"}},
  };
  EXPECT_EQ(e.host, want);
  ASSERT_TRUE(e.agents);
  EXPECT_EQ(
      *e.agents,
      (std::vector<api::Agent>{
          {.agent = "ox-docdb-query", .config = {{"binding", binding}}},
          {.agent = "ox-docdb-metrics", .config = {{"binding", binding}}}}));
}

TEST_F(MonitorTest, ClusterHostWithoutCredentialsGivesOnlyHostAndPort) {
  // These are the source of the common credentials, so nothing is left to copy and only the
  // instance's own host and port remain.
  hosts.hosts[kClusterHost].credentials.clear();
  auto inst = MakeInstance("docs-1");
  // Only the port is missing; the endpoint itself stays, so the instance is still registered, with
  // port 0.
  inst.endpoint->port.reset();
  cloud->instances = {inst};
  ASSERT_TRUE(Run());
  const api::Host& h = (*hosts.registrations[0].data)[0].host;
  EXPECT_EQ(h.credentials,
            (api::StringMap{{"host", "docs-1.docdb.example"}, {"port", "0"}}));
  EXPECT_EQ(h.description,
            "DocumentDB instance listening on docs-1.docdb.example:0");
}

TEST_F(MonitorTest, InstanceWithoutEndpointIsLeftOut) {
  auto inst = MakeInstance("docs-1");
  inst.endpoint.reset();
  cloud->instances = {inst};
  // Two cycles show that the skipped instance stays unknown and is warned about again each time.
  ASSERT_TRUE(Run(2));
  // The service is still called, with no entries, every cycle.
  EXPECT_EQ(hosts.Count("RegisterMultiple"), 2);
  EXPECT_THAT(*hosts.registrations[0].data, IsEmpty());
  EXPECT_EQ(log.Count("WARN", "DocumentDB instance docs-1 endpoint is unknown"),
            2);
  // Zero registered out of zero sent is not a shortfall, so it counts as success and raises no
  // event.
  EXPECT_EQ(log.Count("INFO", "Registration successful for 0 host(s)"), 2);
  EXPECT_THAT(Drain(events), IsEmpty());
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
  // The mismatch warning prints the entry's index, and key order need not follow the instance
  // names, so the expected position is computed.
  const size_t k3_index =
      std::find(keys.begin(), keys.end(), k3) - keys.begin();
  struct Case {
    std::string name;
    // Runs on the fixture's own fake after it has been restored, just before the cycle.
    std::function<void(FakeHosts&)> arrange;
    std::vector<std::string> warnings;  // in order
    // Transient and lasting failures both appear as WARN in the log; the state is what tells them
    // apart, "Warn" against "Error".
    std::vector<std::string> states;    // before the cycle's final OK
    std::string event;                  // "" for none
  };
  // The service's answer, then `edit` applied to the item at the position
  // of the entry with `uuid` (the request is in no particular order).
  using Edit = std::function<void(api::HostAgentsResponse&, size_t)>;
  auto answer_with = [](std::string uuid, Edit edit) {
    return [uuid, edit](FakeHosts& h) {
      // Keeps a reference to the fake it was arranged on, so it must be installed on the object
      // the monitor will use, not on one copied afterwards.
      h.register_answer = [&h, uuid, edit](const api::HostAgentsRequest& req) {
        // Starts from the fake's normal answer, so the edit is the only thing that differs from
        // the case where all are registered.
        auto resp = h.Register(req);
        const auto& d = *req.data;
        const auto at = std::find_if(d.begin(), d.end(), [&](const auto& e) {
          return e.host.uuid == uuid;
        });
        // A uuid that matches no entry gives the end position, 3 for three entries, so an edit
        // used with "" must ignore its index.
        edit(resp, static_cast<size_t>(at - d.begin()));
        return resp;
      };
    };
  };
  const Case cases[] = {
      {"all registered", [](FakeHosts&) {}, {}, {}, ""},
      {"two results for three entries",
       answer_with("", [](api::HostAgentsResponse& r,
                          size_t) { r.results->pop_back(); }),
       {"WARN Registration of 3 host(s) returned 3 data and 2 result item(s)",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"entry refused without description",
       answer_with(k3,
                   [](api::HostAgentsResponse& r, size_t i) {
                     (*r.results)[i] = {.status_code = 409};
                   }),
       {"WARN Error registering host " + k3 + ": HTTP Status Code: 409",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"entry refused with description",
       answer_with(k1,
                   [](api::HostAgentsResponse& r, size_t i) {
                     (*r.results)[i] = {.status_code = 422,
                                        .description = "bad host"};
                   }),
       {"WARN Error registering host " + k1 + ": bad host",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"answered for another host",
       answer_with(k3, [](api::HostAgentsResponse& r,
                          size_t i) { (*r.data)[i].host.uuid = "other"; }),
       {"WARN Attempt to register docdb host " + k3 +
            " returned docdb host other (index " + std::to_string(k3_index) +
            ")",
        "WARN Registration failed for 1 out of 3 host(s)"},
       {"Error"},
       "Registration failed for 1 out of 3 host(s)"},
      {"time-out",
       [](FakeHosts& h) {
         // The error kind alone makes this transient, with no status given: a warning state and no
         // event.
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
         // Here the status does it: 503 lies within 500 to 599, so no event is sent although the
         // error is not marked as a time-out.
         h.Fail("RegisterMultiple", Error("503 Service Unavailable"), 503);
       },
       {"WARN Error in host registration: 503 Service Unavailable"},
       {"Warn"},
       ""},
      {"not found",
       [](FakeHosts& h) {
         // 404 is outside the transient range, so an event goes out. It carries the bare error
         // message, without the prefix seen in the log.
         h.Fail("RegisterMultiple", Error("404 Not Found"), 404);
       },
       {"WARN Error in host registration: 404 Not Found"},
       {"Error"},
       "404 Not Found"},
      {"connection refused",
       [](FakeHosts& h) {
         // Neither a time-out nor a server status, so it is treated as lasting even though no
         // answer came back.
         h.Fail("RegisterMultiple", Error("dial tcp: connection refused"));
       },
       {"WARN Error in host registration: dial tcp: connection refused"},
       {"Error"},
       "dial tcp: connection refused"},
  };
  // The lambda runs at once and returns a copy taken after both known hosts are added, so each
  // case starts with docs-1 and docs-2 known and docs-3 new.
  const FakeHosts pristine = [&] {
    AddKnownHost("docs-1", 201);
    AddKnownHost("docs-2", 202);
    return hosts;
  }();
  cloud->instances = {MakeInstance("docs-1"), MakeInstance("docs-2"),
                      MakeInstance("docs-3")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before arrange, which would otherwise be overwritten. It also drops the previous
    // case's failure setup and any docs-3 host it registered.
    hosts = pristine;
    c.arrange(hosts);
    Restart();
    // Cleared right before the cycle, so anything logged earlier, including during Restart, stays
    // out of the comparison.
    log.Clear();
    state->Clear();
    ASSERT_TRUE(Run());

    std::vector<std::string> warnings;
    for (const std::string& l : log.Tagged()) {
      if (l.starts_with("WARN")) warnings.push_back(l);
    }
    // The whole list is compared in order, so an unexpected extra warning from anywhere in the
    // cycle fails the case too.
    EXPECT_EQ(warnings, c.warnings);
    std::vector<std::string> states = c.states;
    states.push_back("OK");  // the end of the cycle overwrites them
    EXPECT_EQ(state->Reports(), states);
    auto drained = Drain(events);
    if (c.event.empty()) {
      EXPECT_THAT(drained, IsEmpty());
    } else {
      // Guards the indexing below; a failure here ends the test, so later cases do not run.
      ASSERT_EQ(drained.size(), 1u);
      EXPECT_EQ(drained[0].type, "Host Registration");
      EXPECT_EQ(drained[0].level, "warn");
      EXPECT_EQ(drained[0].message, c.event);
      EXPECT_EQ(drained[0].host, kClusterHost);
    }
    if (warnings.empty()) {
      // The count is 3, not 1, because the two known hosts are sent and confirmed again along with
      // docs-3.
      EXPECT_EQ(log.Count("INFO", "Registration successful for 3 host(s)"), 1);
    }
  }
}

TEST_F(MonitorTest, FailedDeletionIsRetriedNextCycle) {
  // No cloud instance is set up, so this host already counts as vanished in the first cycle.
  AddKnownHost("gone", 203);
  const std::string key = InstanceKey(42, InstanceArn("gone"));
  // The last argument limits the failure to one call, which lets the second cycle succeed.
  hosts.Fail("Delete:203", Error("500 Internal Server Error"), 500, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(log.Count("WARN", "Error deleting host id 203 gone(" + key +
                                  "): 500 Internal Server Error"),
            1);
  EXPECT_EQ(state->Reports(), (std::vector<std::string>{"Warn", "OK"}));
  ASSERT_TRUE(Run());
  // Counts attempts, the failed one included: one in each cycle.
  EXPECT_EQ(hosts.Count("Delete:203"), 2);
  EXPECT_EQ(log.Count("INFO", "Deleted host id 203 gone(" + key + ")"), 1);
  // An empty instance list is an answer: every known host goes.
  EXPECT_FALSE(hosts.hosts.contains(203));
}

// Dry-run: the real client answers registration and deletion without
// asking the service. Everything else comes from the fakes.
TEST_F(MonitorTest, DryRunRegistrationFailsEveryEntryAndDeletionIsLogged) {
  // Nothing may be sent: there is no transport to send with.
  auto client = api::NewClient("token", "http://127.0.0.1:9", nullptr);
  // Has to be set before the cycle, since the client was given a null transport.
  client->SetReadOnly(true);
  // Reads go to the fake, so the cycle has hosts and credentials to work on, while changes go to
  // the real client. Both are held by reference and must outlive this object.
  struct DryRunHosts final : HostsClient {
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
  } dry(hosts, client->hosts);
  // Points at a local object, so it is valid only until the end of this test body.
  deps.hosts = &dry;

  // One vanished host and one new instance make a single cycle go through both deletion and
  // registration.
  AddKnownHost("gone", 203);
  cloud->instances = {MakeInstance("docs-1")};
  ASSERT_TRUE(Run());
  const std::string gone = InstanceKey(42, InstanceArn("gone"));
  // The read-only answer is not an error but has no items, so it passes the error check, matches 0
  // entries and leaves 1 - 0 = 1 failed.
  EXPECT_EQ(log.Count("WARN",
                      "Registration of 1 host(s) returned 0 data and 0 "
                      "result item(s)"),
            1);
  EXPECT_EQ(log.Count("WARN", "Registration failed for 1 out of 1 host(s)"), 1);
  // The read-only delete returns no error, so the usual success line is logged although no request
  // was made.
  EXPECT_EQ(log.Count("INFO", "Deleted host id 203 gone(" + gone + ")"), 1);
  // The one event comes from the failed registration; deletion sends none.
  EXPECT_EQ(Drain(events).size(), 1u);
  EXPECT_EQ(client->GetStats().requests, 0u);
}

}  // namespace
}  // namespace ox::cluster::testing
