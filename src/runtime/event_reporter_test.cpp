/*
 * Runs a real ReportEvents loop on its own thread against a service sandbox and judges it from
 * outside. A test puts events or ticks into the queues, waits for a log line, an emptied queue or
 * the finished signal, and may then compare the requests and events the sandbox recorded. Closing
 * the tick queue is what ends the thread, so TearDown must do that before it joins. NewEvent is
 * checked alone, without the fixture.
 */
#include "runtime/event_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/chan.h"
#include "log/logger.h"
#include "net/transport.h"
#include "sandbox/sandbox.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/service_sandbox.h"

namespace ox::runtime {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "tok-9be20d41";
// A real-time bound for things that must happen; only a fault reaches it.
constexpr auto kWait = 10s;

using testsupport::Eventually;
using testsupport::LogCapture;

// Runs ReportEvents against the sandbox and keeps the log lines.
class EventReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    client_ = service_.NewClient(kToken);
    // The lambda's client lives on the reporter's stack and refers into client_, so client_ has to
    // stay until the thread is joined.
    reporter_ = std::thread([this] {
      EventsServiceClient events(client_->events);
      ReportEvents(events, events_, ticks_, &finished_);
    });
  }
  void TearDown() override {
    // Closes the queue a second time in tests that already closed it. Without the join, destroying
    // the still joinable std::thread would call std::terminate.
    ticks_->Close();
    reporter_.join();
  }

  std::vector<std::string> LinesWith(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : log_.Raw()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  static api::Event MakeEvent(std::string uuid, std::string type,
                              std::string group) {
    api::Event ev;
    // Fixed, so that a test can spell out the whole log line, as in e2/1700000123.
    ev.start = 1'700'000'123;
    ev.uuid = std::move(uuid);
    ev.host = 42;
    ev.type = std::move(type);
    ev.group = std::move(group);
    ev.level = "warning";
    ev.message = "cluster status changed";
    return ev;
  }

  LogCapture log_{log::kInfo};
  testsupport::ServiceSandbox service_{kToken};
  sandbox::Sandbox* const sb_ = &service_.Sandbox();
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<Chan<api::Event>> events_ = MakeChan<api::Event>(40);
  std::shared_ptr<Chan<TickTime>> ticks_ = MakeChan<TickTime>(1);
  Done finished_;
  std::thread reporter_;
};

TEST(NewEventTest, StampsTimeAndFreshUuid) {
  const uint32_t before = Now();
  api::Event a = NewEvent(5, "T", "info", "m");
  api::Event b = NewEvent(5, "T", "info", "m");
  EXPECT_GE(a.start, before);
  EXPECT_LE(a.start, Now());
  EXPECT_EQ(a.uuid.size(), 32u);
  EXPECT_NE(a.uuid, b.uuid);
  // A caller with a clock of its own stamps the event with it.
  EXPECT_EQ(NewEvent(5, "T", "info", "m", 1'700'000'000).start, 1'700'000'000u);
  // Clears the two fields that differ from run to run; the rest, the empty group included, is then
  // compared as a whole.
  a.start = 0;
  a.uuid.clear();
  EXPECT_EQ(
      a, (api::Event{.host = 5, .type = "T", .level = "info", .message = "m"}));
}

TEST_F(EventReporterTest, PostsEachEventOnceAndDropsFailedOnes) {
  // One fault for two events: queue order gives the 500 to e1 and lets e2 through.
  ASSERT_TRUE(sb_->AddFault(
      {.method = "POST", .path = "/v2/events", .status = 500, .times = 1}));
  ASSERT_TRUE(events_->Send(MakeEvent("e1", "Cluster Failed", "ops")));
  ASSERT_TRUE(events_->Send(MakeEvent("e2", "Cluster Available", "")));
  // Events are handled in order, so once e2 is logged the outcome of e1 is logged too.
  ASSERT_TRUE(Eventually([&] {
    return !LinesWith("created event e2/1700000123 (Cluster Available)")
                .empty();
  }));

  // The failed event is logged once at WARN and never sent again.
  auto warnings = LinesWith("error sending event to API:");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              testing::HasSubstr("[WARN] pid[" + std::to_string(::getpid()) +
                                 "] error sending event to API: HTTP Status "
                                 "Code: 500 Internal Server Error"));
  EXPECT_TRUE(LinesWith("created event e1").empty());
  // One failed request for e1 and one for e2; a retry would make it three.
  EXPECT_EQ(sb_->Requests({.path_prefix = "/v2/events"}).size(), 2u);

  // Only the second arrived, with the empty group filled in.
  auto posted = sb_->Monitoring().Events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].value("uuid", ""), "e2");
  EXPECT_EQ(posted[0].value("group", ""), "system");
  EXPECT_EQ(posted[0].value("message", ""), "cluster status changed");
}

TEST_F(EventReporterTest, OnlyTheTickQueueEndsIt) {
  events_->Close();
  // Still running: it keeps taking ticks.
  ASSERT_TRUE(ticks_->Send(TickTime{}));
  ASSERT_TRUE(Eventually([&] { return ticks_->size() == 0; }));
  // Taking a second tick shows that the loop went on after the first.
  ASSERT_TRUE(ticks_->Send(TickTime{}));
  ASSERT_TRUE(Eventually([&] { return ticks_->size() == 0; }));
  EXPECT_FALSE(finished_.IsClosed());

  ticks_->Close();
  EXPECT_TRUE(finished_.WaitFor(kWait));
}

TEST_F(EventReporterTest, EndsWithTheTickQueueWhileEventsStayOpen) {
  ASSERT_TRUE(events_->Send(MakeEvent("e1", "Cluster Available", "")));
  // Waits for e1 first: with both queues ready, Select could pick the closed tick queue and leave
  // e1 unsent.
  ASSERT_TRUE(
      Eventually([&] { return !LinesWith("created event e1").empty(); }));
  ticks_->Close();
  EXPECT_TRUE(finished_.WaitFor(kWait));
  // Nobody reads the event queue any more.
  ASSERT_TRUE(events_->Send(MakeEvent("e2", "Cluster Available", "")));
  EXPECT_EQ(events_->size(), 1u);
}

}  // namespace
}  // namespace ox::runtime
