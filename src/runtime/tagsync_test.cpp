/*
 * Drives the tag synchroniser against a fake clock and a client that records calls, and checks the
 * cleaning and comparing helpers on their own. In the fixture's tests a list goes into a source's
 * queue, the clock is stepped tick by tick, and the sync task sends on the sixtieth tick if the
 * merged tags changed. Deliver has to come before Minute, since the source task must have stored
 * the list when that tick falls. Calls and log lines come from the sync task, so tests wait for
 * them. The death test builds its own objects inside the child process.
 */
#include "runtime/tagsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "log/logger.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/reply_script.h"

namespace ox::runtime {
namespace {

using namespace std::chrono_literals;
using Tags = std::vector<api::Tag>;

const TickTime kBase = FakeClock::kDefaultStart;

using testsupport::Eventually;
using testsupport::LogCapture;

// Both lists stay optional, so that a test can tell an absent list, written as null, from an empty
// one.
struct TagsCall {
  TickTime at;
  std::optional<Tags> additions;
  std::optional<std::vector<std::string>> removals;
};

// Records every ModifyTags with the clock's time; answers with the queued
// replies in turn, then with 200.
class FakeTagsClient final : public TagsClient,
                             public testsupport::ReplyScript<TagsCall> {
 public:
  using Call = TagsCall;

  explicit FakeTagsClient(Clock& clock) : clock_(clock) {}

  api::Reply ModifyTags(
      uint64_t host_id, const std::optional<Tags>& additions,
      const std::optional<std::vector<std::string>>& removals) override {
    // Runs on the sync task; 42 is the id that the fixture and the death test hand to NewSyncer.
    EXPECT_EQ(host_id, 42u);
    return Answer({clock_.Now(), additions, removals});
  }

 private:
  Clock& clock_;
};

// A one-second ticker on a fake clock 300 ms past kBase, so tick n falls at
// kBase + n s, and a synchroniser on its "TagSyncer" subscription.
class TagSyncTest : public testing::Test {
 protected:
  // Stopping the ticker ends the sync task and closing the queues ends the source tasks; Wait
  // joins both kinds and would block if either step were left out. A source that its test has
  // closed already is closed again here.
  void TearDown() override {
    ticker_->Stop();
    for (auto& ch : sources_) ch->Close();
    syncer_->Wait();
    EXPECT_TRUE(ticker_->FinishCh().IsClosed());  // the sync task left
  }

  // Moves through `n` ticks; after each, a tick delivered to the sync task
  // has been taken by it, so none is dropped.
  void Tick(int n) {
    for (int i = 0; i < n; ++i) {
      // The ticker must be asleep on the clock before time moves. The first step is 700 ms, from
      // 300 ms past the second to the next full one; later steps are 1 s. Once the ticker sleeps
      // again it is done with this tick, so an empty queue means the tick was taken, not that it
      // is still to come. A failed ASSERT leaves only Tick, and the calling test goes on.
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      clock_.Advance(1s - clock_.Now().time_since_epoch() % 1s);
      ASSERT_TRUE(clock_.AwaitSleepers(1));
      ASSERT_TRUE(Eventually([&] { return ticks_->size() == 0; }));
    }
  }
  void Minute() { Tick(60); }

  std::shared_ptr<Chan<api::TagsPayload>> Add(const std::string& name) {
    // Kept for TearDown: a queue that neither it nor the test closes would leave Wait blocked.
    sources_.push_back(syncer_->AddSource(name));
    return sources_.back();
  }

  // Delivers `tags` and returns once the source task has stored them: the
  // second copy is taken only after the first was stored, and whichever of
  // the two a sync then sees, the tags are the same.
  static void Deliver(Chan<api::TagsPayload>& ch, Tags tags,
                      std::optional<std::vector<std::string>> removals = {}) {
    // Sent twice, so neither Send may move from it, or the second delivery would differ from the
    // first.
    const api::TagsPayload p{std::move(tags), std::move(removals)};
    ASSERT_TRUE(ch.Send(p));
    ASSERT_TRUE(ch.Send(p));
    ASSERT_TRUE(Eventually([&] { return ch.size() == 0; }));
  }

  LogCapture log_;
  // Members are built in this order and destroyed in reverse, so the clock is there before the
  // ticker and the client that use it, and goes after them.
  FakeClock clock_{kBase + 300ms};
  std::shared_ptr<Ticker> ticker_ = NewTicker(1s, 1s, clock_);
  std::shared_ptr<Subscriber> subs_ = ticker_->Subscribe("TagSyncer");
  // The queue the sync task reads. Tick only looks at its size, as a tick taken here would be lost
  // to that task.
  std::shared_ptr<Chan<TickTime>> ticks_ = subs_->C();
  std::shared_ptr<FakeTagsClient> client_ =
      std::make_shared<FakeTagsClient>(clock_);
  std::shared_ptr<Syncer> syncer_ = NewSyncer(42, subs_, client_);
  std::vector<std::shared_ptr<Chan<api::TagsPayload>>> sources_;
};

TEST(CleanupTagNameValueTest, CleansEveryCodePointAndCollapsesKeys) {
  struct Case {
    const char* name;
    Tags in, want;
  };
  // The wanted lists are in key order because comparing vectors is sensitive to order. The two
  // bytes of the last letter in the third input key give one "_", while the two invalid bytes
  // after "a" give one each.
  const Case cases[] = {
      {"space, slash and equals",
       {{"a b", "x/y"}, {"k=v", "1"}},
       {{"a_b", "x_y"}, {"k_v", "1"}}},
      {"one _ per non-ASCII code point",
       {{"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}},
       {{"caf_", "__"}}},
      {"an invalid byte counts as one", {{"a\xff\xfe", "b"}}, {{"a__", "b"}}},
      {"allowed characters stay",
       {{"Az09.,:_#-", "Az09.,:_#-"}},
       {{"Az09.,:_#-", "Az09.,:_#-"}}},
      {"the greater cleaned value wins",
       {{"a b", "1"}, {"a/b", "2"}},
       {{"a_b", "2"}}},
      {"whatever the order", {{"a/b", "2"}, {"a b", "1"}}, {{"a_b", "2"}}},
      // "b" > "a_c" although "a c" came later.
      {"compared after cleaning", {{"k", "b"}, {"k", "a c"}}, {{"k", "b"}}},
      {"an empty key is dropped, an empty value kept",
       {{"", "x"}, {"k", ""}},
       {{"k", ""}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanupTagNameValue(c.in), c.want) << c.name;
  }
}

TEST(EqualTagPayloadTest, ComparesAdditionsAsSets) {
  struct Case {
    std::optional<Tags> a, b;
    bool want;
  };
  // The third case needs the count check: every addition of b is in a, yet a holds one more.
  const Case cases[] = {
      {Tags{{"a", "1"}, {"b", "2"}}, Tags{{"b", "2"}, {"a", "1"}}, true},
      {Tags{{"a", "1"}}, Tags{{"a", "1"}, {"b", "2"}}, false},
      {Tags{{"a", "1"}, {"b", "2"}}, Tags{{"a", "1"}}, false},
      {Tags{{"a", "1"}}, Tags{{"a", "2"}}, false},
      {Tags{{"a", "1"}}, Tags{{"b", "1"}}, false},
      {std::nullopt, Tags{}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualTagPayload({c.a, std::nullopt}, {c.b, std::nullopt}), c.want)
        << FormatTags(c.a.value_or(Tags{})) << " vs "
        << FormatTags(c.b.value_or(Tags{}));
  }
  // Removals do not count.
  EXPECT_TRUE(EqualTagPayload({Tags{{"a", "1"}}, std::vector<std::string>{"x"}},
                              {Tags{{"a", "1"}}, std::nullopt}));
}

TEST_F(TagSyncTest, SendsAMinuteAfterStartThenOnlyWhenTheSetChanges) {
  auto src = Add("CloudTags");
  Deliver(*src, {{"b", "2"}, {"a", "1"}});
  Tick(59);
  EXPECT_EQ(client_->Count(), 0u);
  Tick(1);
  auto calls = client_->WaitCalls(1);
  EXPECT_EQ(calls[0].at, kBase + 60s);
  EXPECT_EQ(calls[0].additions, (Tags{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(calls[0].removals, std::nullopt);
  EXPECT_TRUE(log_.WaitFor("INFO", "updated tags to [{a 1} {b 2}]"));

  Deliver(*src, {{"a", "1"}, {"b", "2"}});  // the same set: nothing to send
  Minute();
  Deliver(*src, {{"a", "1"}, {"b", "3"}});  // one change: the whole set
  Minute();
  // Three periods have passed but only two calls are expected. Had the unchanged set been sent,
  // the second call would still hold b 2.
  calls = client_->WaitCalls(2);
  EXPECT_EQ(calls[1].additions, (Tags{{"a", "1"}, {"b", "3"}}));

  Deliver(*src, {});  // emptied: sent as an empty list, not as null
  Minute();
  calls = client_->WaitCalls(3);
  EXPECT_EQ(calls[2].additions, Tags{});
  EXPECT_TRUE(log_.WaitFor("INFO", "updated tags to []"));
  EXPECT_EQ(client_->Count(), 3u);
}

TEST_F(TagSyncTest, AnEmptyFirstDeliverySendsNothing) {
  auto src = Add("CloudTags");
  Deliver(*src, {});
  Minute();
  Deliver(*src, {{"k", "v"}});
  Minute();
  // Nothing sent yet counts the same as an empty list, so the first recorded call must already be
  // the one with k.
  EXPECT_EQ(client_->WaitCalls(1)[0].additions, (Tags{{"k", "v"}}));
}

TEST_F(TagSyncTest, MergesSourcesAndKeepsTheTagsOfARetiredOne) {
  auto one = Add("one");
  auto two = Add("two");
  // Removals of a delivery are ignored: the agent never removes tags.
  Deliver(*one, {{"a", "1"}, {"env", "prod"}}, std::vector<std::string>{"x"});
  Minute();  // "two" has not delivered yet
  auto calls = client_->WaitCalls(1);
  EXPECT_EQ(calls[0].additions, (Tags{{"a", "1"}, {"env", "prod"}}));
  EXPECT_EQ(calls[0].removals, std::nullopt);

  Deliver(*two, {{"a", "0"}, {"team x", "db"}});  // "a" keeps the greater 1
  Minute();
  calls = client_->WaitCalls(2);
  EXPECT_EQ(calls[1].additions,
            (Tags{{"a", "1"}, {"env", "prod"}, {"team_x", "db"}}));

  one->Close();
  // The source task retires "one" in its own time; waiting for that makes sure the next sync
  // merges the tags of a retired source.
  ASSERT_TRUE(Eventually([&] {
    return syncer_->Sources() ==
           std::map<std::string, bool>{{"one", false}, {"two", true}};
  }));
  // A delivery replaces the source's whole list, so team_x disappears, while env and a 1 remain
  // from "one" and 9 beats that 1.
  Deliver(*two, {{"a", "9"}});
  Minute();
  calls = client_->WaitCalls(3);
  EXPECT_EQ(calls[2].additions, (Tags{{"a", "9"}, {"env", "prod"}}));

  // A source that leaves without tags frees its name.
  auto gone = Add("gone");
  Deliver(*gone, {});
  gone->Close();
  ASSERT_TRUE(
      Eventually([&] { return syncer_->Sources().count("gone") == 0; }));
  // Registering a taken name would end the process, so getting past this call already shows that
  // the name was free.
  Add("gone");
  EXPECT_EQ(syncer_->Sources().at("gone"), true);
}

TEST_F(TagSyncTest, AFailedUpdateIsLoggedOnceAndNotRepeatedUntilTheTagsChange) {
  const Error err("HTTP Status Code: 500 [sending 48 bytes]",
                  ErrorKind::kGeneric, 500);
  api::Reply failed = FakeTagsClient::Status(500, "500 Internal Server Error");
  failed.err = err;
  client_->QueueReply(failed);
  // No error is set on this reply, so the warning is made from the status; 204 counts as a failed
  // update here.
  client_->QueueReply(FakeTagsClient::Status(204, "204 No Content"));

  auto src = Add("CloudTags");
  Deliver(*src, {{"a", "1"}});
  Minute();
  client_->WaitCalls(1);
  EXPECT_TRUE(log_.WaitFor(
      "WARN", "can't update tags: HTTP Status Code: 500 [sending 48 bytes]"));
  Minute();  // the same tags: not tried again
  Deliver(*src, {{"a", "2"}});
  Minute();
  // Had the quiet minute tried again, it would have used up the 204 and the second call would hold
  // a 1.
  auto calls = client_->WaitCalls(2);
  EXPECT_EQ(calls[1].additions, (Tags{{"a", "2"}}));
  EXPECT_TRUE(log_.WaitFor("WARN", "can't update tags: HTTP 204"));
  EXPECT_EQ(
      log_.Count("WARN",
                 "can't update tags: HTTP Status Code: 500 [sending 48 bytes]"),
      1);
  EXPECT_EQ(log_.Count("INFO", "updated tags to [{a 2}]"), 0);
}

TEST(TagSyncDeathTest, RegisteringATakenNameEndsTheProcess) {
  // The threadsafe style runs the test program afresh for the child instead of only forking, which
  // matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool retired : {false, true}) {
    EXPECT_EXIT(
        {
          FakeClock clock;
          auto ticker = NewTicker(1s, 1s, clock);
          auto syncer = NewSyncer(42, ticker->Subscribe("TagSyncer"),
                                  std::make_shared<FakeTagsClient>(clock));
          auto src = syncer->AddSource("CloudTags");
          if (retired) {
            // At least one tag has to be delivered before closing, or the source would free its
            // name and the second AddSource would succeed.
            src->Send({Tags{{"a", "1"}}, std::nullopt});
            src->Close();
            // Until the source task has handled the close, the name still counts as open and the
            // message would end in "true" instead of "false".
            while (syncer->Sources().at("CloudTags")) {
              std::this_thread::sleep_for(100us);
            }
          }
          syncer->AddSource("CloudTags");
        },
        testing::ExitedWithCode(1),
        fmt::format("\\[FATAL\\] pid\\[[0-9]+\\] tag source CloudTags already "
                    "registered: {}\n",
                    retired ? "false" : "true"));
  }
}

}  // namespace
}  // namespace ox::runtime
