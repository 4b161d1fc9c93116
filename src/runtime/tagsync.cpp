/*
 * Collects tags from named sources, merges them, and sends the merged list to the host's tag
 * service when it differs from the last one tried. Each source has a channel and a thread that
 * cleans a delivery and stores it as that source's current tags. One sync thread wakes on the
 * subscriber's ticks, merges what is stored and makes the request. The two sides meet in the maps
 * under mu_. The threads end when their channels are closed, and Wait joins them.
 */
#include "runtime/tagsync.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "api/services.h"
#include "core/gotext.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "core/thread.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

// Ticks between two syncs: once a minute at the one-second base tick.
constexpr int64_t kSyncPeriod = 60;

// Accepts ASCII characters alone, which is what lets CleanTagText narrow an accepted rune to one
// char without loss.
bool AllowedInTag(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || c == '.' || c == ',' || c == ':' ||
         c == '_' || c == '#' || c == '-';
}

// Replaces each rune that is not allowed by one underscore, however many bytes it took: "a b"
// becomes "a_b", and a two-byte letter also gives a single "_".
std::string CleanTagText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, size] = gotext::DecodeRune(s);
    if (AllowedInTag(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    s.remove_prefix(size);
  }
  return out;
}

// The threads hold a plain pointer to this object, so it must outlive them; the destructor sees to
// that by joining them.
class TagSyncer final : public Syncer {
 public:
  TagSyncer(uint64_t host_id, std::shared_ptr<Subscriber> subs,
            std::shared_ptr<TagsClient> client, std::string mode)
      : host_id_(host_id),
        subs_(std::move(subs)),
        client_(std::move(client)),
        tags_sync_mode_(std::move(mode)) {}

  TagSyncer(const TagSyncer&) = delete;
  TagSyncer& operator=(const TagSyncer&) = delete;

  // Blocks until the tick channel and the channel of every source have been closed, since the
  // loops end in no other way.
  ~TagSyncer() override { Wait(); }

  void Start() EXCLUDES(threads_mu_) {
    subs_->SetPeriod(kSyncPeriod, 0);
    // Asked for here rather than in the task, so that the 60 ticks count
    // from now and not from whenever the task gets going.
    auto ticks = subs_->C();
    MutexLock lock(threads_mu_);
    threads_.push_back(
        StartThread("tag-sync", [this, ticks] { SyncLoop(ticks); }));
  }

  std::shared_ptr<Chan<api::TagsPayload>> AddSource(
      const std::string& name) override EXCLUDES(mu_, threads_mu_) {
    // Room for one payload, so a source can leave a delivery without waiting while the previous
    // one is being stored.
    auto ch = MakeChan<api::TagsPayload>(1);
    {
      MutexLock lock(mu_);
      // A retired source keeps its entry with the value false, so its name stays taken. A source
      // that ended without tags was erased, and its name can be registered again.
      if (auto it = sources_.find(name); it != sources_.end()) {
        log::Fatalln("tag source", name,
                     "already registered:", it->second ? "true" : "false");
      }
      // Set before the thread starts. Done later, it could overwrite what SourceLoop records when
      // the channel is closed at once.
      sources_[name] = true;
    }
    // Taken after mu_ has been released: the two mutexes are never held together, so there is no
    // lock order to keep.
    MutexLock lock(threads_mu_);
    threads_.push_back(
        StartThread("tag-source", [this, name, ch] { SourceLoop(name, ch); }));
    return ch;
  }

  // Returns a copy. True means the source's channel is still being served, false that it was
  // closed and its last tags remain in the merge.
  std::map<std::string, bool> Sources() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return sources_;
  }

  // Swaps the list out and joins without the lock, so AddSource is not held up meanwhile. A thread
  // added during the joins is found on the next pass; the loop ends on an empty list.
  void Wait() override EXCLUDES(threads_mu_) {
    for (;;) {
      std::vector<std::thread> threads;
      {
        MutexLock lock(threads_mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (std::thread& t : threads) t.join();
    }
  }

 private:
  void SyncLoop(const std::shared_ptr<Chan<TickTime>>& ticks) EXCLUDES(mu_) {
    api::TagsPayload last_sent;  // starts empty, as the service's view
    while (ticks->Recv()) {
      std::vector<api::Tag> gathered;
      {
        MutexLock lock(mu_);
        // No source has an entry, so the tick passes without a request. A source that delivered an
        // empty list does have one, and can lead to an empty list being sent.
        if (tags_.empty()) continue;
        for (const auto& [name, payload] : tags_) {
          if (!payload.additions) continue;
          gathered.insert(gathered.end(), payload.additions->begin(),
                          payload.additions->end());
        }
      }
      // Cleaned again to merge the sources: a key offered by several of
      // them keeps the greatest value.
      api::TagsPayload payload{CleanupTagNameValue(gathered), std::nullopt};
      if (EqualTagPayload(payload, last_sent)) continue;

      // Called without mu_, so a slow request does not keep the sources from storing new tags.
      api::Reply reply =
          client_->ModifyTags(host_id_, payload.additions, payload.removals);
      // The outcome decides just what is logged. A reply without a response counts as code 0 and
      // so lands in the HTTP branch.
      if (reply.err) {
        log::Warnln("can't update tags:", reply.err);
      } else if (int code = reply.response ? reply.response->status_code : 0;
                 code != 200) {
        log::Warnln("can't update tags: HTTP", code);
      } else {
        log::Println("updated tags to",
                     EscapeControls(FormatTags(*payload.additions)));
      }
      // Also after a failure: the same tags are not tried again until they
      // change, so a refusing service is not hammered once a minute.
      last_sent = std::move(payload);
    }
    subs_->Unsubscribe();
  }

  void SourceLoop(const std::string& name,
                  const std::shared_ptr<Chan<api::TagsPayload>>& ch)
      EXCLUDES(mu_) {
    // Each delivery replaces the source's earlier tags as a whole. Its removals are not looked at,
    // and missing additions count as an empty list.
    while (auto delivered = ch->Recv()) {
      api::TagsPayload cleaned{
          CleanupTagNameValue(
              delivered->additions.value_or(std::vector<api::Tag>{})),
          std::nullopt};
      MutexLock lock(mu_);
      tags_[name] = std::move(cleaned);
    }
    MutexLock lock(mu_);
    auto it = tags_.find(name);
    if (it != tags_.end() && it->second.additions &&
        !it->second.additions->empty()) {
      sources_[name] = false;  // retired: its tags stay in the merge
    } else {
      sources_.erase(name);
      tags_.erase(name);
    }
  }

  const uint64_t host_id_;
  const std::shared_ptr<Subscriber> subs_;
  const std::shared_ptr<TagsClient> client_;
  const std::string tags_sync_mode_;  // always "merge"

  mutable Mutex mu_;
  std::map<std::string, bool> sources_ GUARDED_BY(mu_);
  // The latest cleaned delivery of each source; there is no entry before the first one.
  std::map<std::string, api::TagsPayload> tags_ GUARDED_BY(mu_);

  Mutex threads_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);
};

}  // namespace

api::Reply HostsTagsClient::ModifyTags(
    uint64_t host_id, const std::optional<std::vector<api::Tag>>& additions,
    const std::optional<std::vector<std::string>>& removals) {
  return hosts_.ModifyTags(host_id, additions, removals);
}

std::shared_ptr<Syncer> NewSyncer(uint64_t host_id,
                                  std::shared_ptr<Subscriber> subs,
                                  std::shared_ptr<TagsClient> client,
                                  std::string mode) {
  // The threads are started by a separate call, after the object is fully built.
  auto syncer = std::make_shared<TagSyncer>(host_id, std::move(subs),
                                            std::move(client), std::move(mode));
  syncer->Start();
  return syncer;
}

// Returns the tags sorted by key, each key once. Tags whose key is empty are dropped; empty values
// are kept. Values compare as text: for "a b"=1, "a_b"=9 and "a_b"=10 the result is "a_b"=9,
// because "10" sorts before "9".
std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> merged;
  for (const api::Tag& tag : tags) {
    std::string key = CleanTagText(tag.key);
    if (key.empty()) continue;
    std::string value = CleanTagText(tag.value);
    // The value is passed as a copy, so that it is still intact for the comparison when the key
    // exists already.
    auto [it, inserted] = merged.try_emplace(std::move(key), value);
    if (!inserted && value >= it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  out.reserve(merged.size());
  for (auto& [key, value] : merged) out.push_back({key, std::move(value)});
  return out;
}

// Compares additions without regard to order; absent equals empty, and removals are ignored. Equal
// sizes plus a one-way search are enough as long as neither list has duplicates, which holds for
// lists from CleanupTagNameValue.
bool EqualTagPayload(const api::TagsPayload& a, const api::TagsPayload& b) {
  static const std::vector<api::Tag> kNone;
  const auto& as = a.additions ? *a.additions : kNone;
  const auto& bs = b.additions ? *b.additions : kNone;
  if (as.size() != bs.size()) return false;
  return std::all_of(bs.begin(), bs.end(), [&](const api::Tag& t) {
    return std::find(as.begin(), as.end(), t) != as.end();
  });
}

// Gives for example "[{env prod} {role db}]", and "[]" for no tags.
std::string FormatTags(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{{{} {}}}", tags[i].key,
                   tags[i].value);
  }
  out += ']';
  return out;
}

}  // namespace ox::runtime
