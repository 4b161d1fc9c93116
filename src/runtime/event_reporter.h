// The event reporter: the one task that posts the events other tasks raise.
//
// Tasks put Event records into the agent's event queue and go on; the
// reporter takes them out one at a time and posts each exactly once, so a
// slow or unreachable service holds up a producer only once the queue is
// full. Nothing is retried: a failed posting is logged and the event is
// dropped.
//
//   std::thread events_task = StartThread("events", [&] {
//     checkin.Update("SendEvents", kStatusStarted, "");
//     auto sub = ticker->Subscribe("SendEvents");
//     EventsServiceClient events_client(client->Events);
//     ReportEvents(events_client, events, sub->C());
//     sub->Unsubscribe();
//     checkin.Update("SendEvents", kStatusExited, "");
//   });
//
// The reporter's only state is its two queues. Exactly one reporter reads
// the event queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/records.h"
#include "api/response.h"
#include "core/chan.h"
#include "core/ident.h"
#include "core/ticker.h"

namespace ox::api {
class EventsService;
}  // namespace ox::api

namespace ox::runtime {

// The operation of the events service the reporter calls.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // POST /events. An empty Group becomes "system" in the caller's record.
  virtual api::Reply Create(api::Event& ev) = 0;
};

// EventClient over the API client's events service, which must outlive it.
class EventsServiceClient final : public EventClient {
 public:
  explicit EventsServiceClient(api::EventsService& events) : events_(events) {}

  api::Reply Create(api::Event& ev) override;

 private:
  api::EventsService& events_;
};

// Posts the events of `events` in queue order until `ticks` is closed. The
// tick queue is only watched for its closure; a closed event queue is not
// read again, and the reporter keeps waiting for the tick queue. Events
// still queued when the tick queue closes are left unsent. On every way out
// `finished`, when given, is closed.
void ReportEvents(EventClient& client, std::shared_ptr<Chan<api::Event>> events,
                  std::shared_ptr<Chan<TickTime>> ticks,
                  Done* finished = nullptr);

// An event for `host_id` stamped `start` (now, unless the caller's clock
// says otherwise) with a fresh random UUID; every other field is empty, and
// the empty Group becomes "system" when it is posted.
api::Event NewEvent(uint64_t host_id, std::string_view type,
                    std::string_view level, std::string_view message,
                    Ts start = Now());

// Posts one event (an empty group becomes "system" in `ev`). Logs "created
// event <uuid>/<start> (<type>)" and returns true, or logs "error sending
// event to API: <error>" at WARN and returns false.
bool SendEventToApi(EventClient& client, api::Event& ev);

}  // namespace ox::runtime
