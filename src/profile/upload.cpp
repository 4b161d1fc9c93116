#include "profile/upload.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/chan.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "log/logger.h"
#include "profile/profiler.h"

namespace ox::profile {
namespace {

// Runs the undo of a preparation on every way out of Profile.
class Restore {
 public:
  ~Restore() {
    if (undo_) undo_();
  }
  void Set(std::function<void()> undo) { undo_ = std::move(undo); }

 private:
  std::function<void()> undo_;
};

}  // namespace

Error Profile(api::Client& client, uint64_t host_id, std::string_view agent,
              std::string_view option, Done* stop) {
  const auto parts = StrSplit(option, '/');
  if (parts.size() != 2)
    return Errorf("prof: option '{}' isn't type/duration", option);
  const auto interval = gotext::ParseDuration(parts[1]);
  if (!interval) {
    return Errorf("prof: bad duration in option '{}': {}", option,
                  interval.error());
  }
  const std::string type(parts[0]);

  // Declared before the restore below: a CPU profile stopped on the way
  // out is still written into it.
  std::string buf;           // reused for every capture
  bool cpu_running = false;  // ours to stop: another user's is left alone
  Restore restore;
  if (type == "cpu") {
    restore.Set([&cpu_running] {
      if (cpu_running) StopCPUProfile();
    });
  } else if (type == "heap") {
    const int old = SetMemProfileRate(4096);
    restore.Set([old] { SetMemProfileRate(old); });
  } else if (type == "block") {
    SetBlockProfileRate(10);
    restore.Set([] { SetBlockProfileRate(0); });
  } else if (type == "mutex") {
    SetMutexProfileFraction(10);
    restore.Set([] { SetMutexProfileFraction(0); });
  } else if (type != "goroutine" && type != "threadcreate") {
    return Errorf("prof: bad profile type in option '{}'", option);
  }

  log::Printf("will send {} profile every {}", type,
              gotext::FormatDuration(*interval));

  for (;;) {
    if (type == "cpu") {
      if (Error err = StartCPUProfile(&buf))
        return err.Wrap("prof: error starting CPU profile");
      cpu_running = true;
    }
    if (stop != nullptr) {
      if (stop->WaitFor(*interval)) return {};
    } else {
      std::this_thread::sleep_for(*interval);
    }
    if (type == "cpu") {
      StopCPUProfile();
      cpu_running = false;
    } else if (Error err = WriteNamedProfile(type, buf)) {
      // Nothing to send this time; the next capture goes ahead.
      log::Warnln("error sending", type, "profile:", err);
      buf.clear();
      continue;
    }
    if (auto sent = client.agents.SendProfile(host_id, agent, type, buf);
        sent.err) {
      log::Warnln("error sending", type, "profile:", sent.err);
    } else {
      log::Println("sent", type, "profile");
    }
    buf.clear();
  }
}

}  // namespace ox::profile
