// The tag synchroniser: keeps the tags of one host at the monitoring service
// in line with the tags that named sources inside the agent gather.
//
// Each source owns a queue (capacity one) into which it puts its complete
// current tag list whenever it likes. Once per period of the subscription
// (60 ticks: once a minute at the one-second base tick) the synchroniser
// merges the latest list of every source, cleans names and values to the
// characters the service accepts, and sends the result with ModifyTags when
// it differs from what it sent last. Every update is a "merge": the merged
// tags go as additions and the removals are left absent, so the agent never
// asks the service to remove a tag.
//
//   auto subs = ticker->Subscribe("TagSyncer");
//   auto syncer = NewSyncer(host_id, subs,
//                           std::make_shared<HostsTagsClient>(hosts));
//   auto cloud_tags = syncer->AddSource("CloudTags");
//   cloud_tags->Send(api::TagsPayload{std::vector<api::Tag>{{"env", "prod"}}});
//   ...
//   ticker->Stop();            // ends the sync task
//   cloud_tags->Close();       // ends the source task
//   syncer->Wait();
//
// Sources: open while their queue is open; closing a queue that delivered at
// least one tag retires the source, whose last tags keep taking part in the
// merge and whose name stays taken; closing a queue that holds no tags frees
// the name for a later AddSource.
//
// Threads: one sync task, ended when the subscription's queue closes (the
// ticker stopped), after which it unsubscribes; one task per source, ended
// when that source's queue closes. Wait joins them all.
//
// Thread safety: AddSource, Sources and Wait may be called from any thread.
// One lock guards the sources and their tags; the sync task releases it
// before it cleans, compares and calls the service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "api/response.h"
#include "core/chan.h"
#include "core/ticker.h"

namespace ox::api {
class HostsService;
}  // namespace ox::api

namespace ox::runtime {

// The operation of the hosts service the synchroniser calls.
class TagsClient {
 public:
  virtual ~TagsClient() = default;
  // PUT /hosts/<id>/tags; absent lists are written as null.
  virtual api::Reply ModifyTags(
      uint64_t host_id, const std::optional<std::vector<api::Tag>>& additions,
      const std::optional<std::vector<std::string>>& removals) = 0;
};

// TagsClient over the API client's hosts service, which must outlive it.
class HostsTagsClient final : public TagsClient {
 public:
  explicit HostsTagsClient(api::HostsService& hosts) : hosts_(hosts) {}

  api::Reply ModifyTags(
      uint64_t host_id, const std::optional<std::vector<api::Tag>>& additions,
      const std::optional<std::vector<std::string>>& removals) override;

 private:
  api::HostsService& hosts_;
};

class Syncer {
 public:
  virtual ~Syncer() = default;

  // Registers the source `name` and returns its queue, for the source to
  // send into and to close when it stops. A name that is already registered
  // (open, or retired with tags) ends the process through log::Fatalln with
  // "tag source <name> already registered: <true|false>" (exit code 1).
  virtual std::shared_ptr<Chan<api::TagsPayload>> AddSource(
      const std::string& name) = 0;

  // Every registered source: true while its queue is open, false once it is
  // retired with its tags kept. A source that left without tags is absent.
  virtual std::map<std::string, bool> Sources() const = 0;

  // Joins the sync task and every source task started so far. They end only
  // once the subscription's queue and every source queue are closed, so
  // this waits for that.
  virtual void Wait() = 0;
};

// Sets the subscription's period to 60 ticks with phase 0 (the first sync
// falls on its 60th tick), starts the sync task and returns at once.
// `mode` is the synchronisation mode; "merge" is the only one there is.
// Destroying the Syncer waits as Wait does.
std::shared_ptr<Syncer> NewSyncer(uint64_t host_id,
                                  std::shared_ptr<Subscriber> subs,
                                  std::shared_ptr<TagsClient> client,
                                  std::string mode = "merge");

// Cleans each key and value by replacing every code point outside
// [0-9A-Za-z.,:_#-] with one "_" (an invalid UTF-8 byte counts as one code
// point) and drops tags whose key is empty. Tags that clean to the same key
// collapse into one holding the byte-wise greatest cleaned value, whatever
// their order. The result is ordered by key.
std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags);

// True when both payloads hold the same number of additions and every
// addition of `b` (key and value) is among those of `a`; order and removals
// do not count. An absent list counts as empty.
bool EqualTagPayload(const api::TagsPayload& a, const api::TagsPayload& b);

// A tag list in its log form: "[{k1 v1} {k2 v2}]", "[]" when empty.
std::string FormatTags(const std::vector<api::Tag>& tags);

}  // namespace ox::runtime
