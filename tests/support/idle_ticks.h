// A subscription that never ticks, for drivers that call the cluster
// monitor's RunCycle themselves (the chaos test, the cycle benchmark).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/ticker.h"

namespace ox::testsupport {

class IdleTicks final : public Subscriber {
 public:
  std::shared_ptr<Chan<TickTime>> C() override { return ticks_; }
  const std::string& Name() const override { return name_; }
  void SetPeriod(int64_t, int64_t) override {}
  void Unsubscribe() override { ticks_->Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }

 private:
  std::shared_ptr<Chan<TickTime>> ticks_ = MakeChan<TickTime>(1);
  const std::string name_ = "MonitorDocumentDBCluster";
};

}  // namespace ox::testsupport
