/*
 * Takes events off a queue and posts them on the calling thread: ReportEvents blocks in Select,
 * receives one event and has SendEventToApi make a single Create call before it looks at the
 * queues again. The loop ignores that call's result, so a failure costs one event and does not
 * stop the reporter. NewEvent builds the records and touches neither queue.
 */
#include "runtime/event_reporter.h"

#include "api/services.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::runtime {
namespace {

// Closes the finished signal however the reporter ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(Done* done) : done_(done) {}
  ~CloseOnExit() {
    if (done_ != nullptr) done_->Close();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Done* const done_;
};

}  // namespace

api::Reply EventsServiceClient::Create(api::Event& ev) {
  return events_.Create(ev);
}

void ReportEvents(EventClient& client, std::shared_ptr<Chan<api::Event>> events,
                  std::shared_ptr<Chan<TickTime>> ticks, Done* finished) {
  CloseOnExit close_finished(finished);
  // Null once the event queue is closed: Select never picks a null entry.
  Chan<api::Event>* ev = events.get();
  for (;;) {
    switch (Select({ev, ticks.get()})) {
      case 0:
        // With neither a value nor a closure nothing is sent, and the loop goes back to Select.
        if (auto r = ev->TryRecv()) {
          SendEventToApi(client, *r.value);
        } else if (r.Closed()) {
          ev = nullptr;
        }
        break;
      case 1:
        // The tick has to be received though its value is unused: left in the queue, it would keep
        // this case ready and the loop would spin.
        if (ticks->TryRecv().Closed()) return;
        break;
      default:  // no queue to watch at all
        return;
    }
  }
}

api::Event NewEvent(uint64_t host_id, std::string_view type,
                    std::string_view level, std::string_view message,
                    Ts start) {
  return api::Event{.start = start,
                    .uuid = Rand(),
                    .host = host_id,
                    .type = std::string(type),
                    .level = std::string(level),
                    .message = std::string(message)};
}

bool SendEventToApi(EventClient& client, api::Event& ev) {
  if (api::Reply r = client.Create(ev); r.err) {
    log::Warnln("error sending event to API:", r.err);
    return false;
  }
  log::Printf("created event {}/{} ({})", EscapeControls(ev.uuid), ev.start,
              EscapeControls(ev.type));
  return true;
}

}  // namespace ox::runtime
