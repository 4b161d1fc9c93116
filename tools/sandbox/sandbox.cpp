/*
 * Wires the services into one server and forwards the public calls to the part that answers them.
 * The constructor builds the modules, hands their ownership to impl_ and registers their routes on
 * the shared router; request queries go to the log, fault calls to the fault list.
 */
#include "sandbox/sandbox.h"

#include <fmt/format.h>

#include "sandbox/page.h"
#include "sandbox/server.h"

namespace ox::sandbox {

Sandbox::Sandbox(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  auto monitoring =
      std::make_unique<MonitoringService>(impl_->options_.monitoring);
  // Taken before the move below empties the unique_ptr. The object itself stays put, so the
  // pointer holds as long as impl_ keeps the module.
  monitoring_ = monitoring.get();
  impl_->modules_.push_back(std::move(monitoring));
  auto cloud = std::make_unique<CloudService>(impl_->options_.cloud);
  cloud_ = cloud.get();
  impl_->modules_.push_back(std::move(cloud));
  auto aggregator = std::make_unique<AggregatorService>();
  aggregator_ = aggregator.get();
  impl_->modules_.push_back(std::move(aggregator));
  for (const auto& mod : impl_->modules_) mod->Register(impl_->router_);
  AddStatusPage(impl_->router_, *monitoring_, *cloud_, aggregator_);
}

Sandbox::~Sandbox() { Stop(); }

int Sandbox::Port() const { return impl_->port_; }

std::string Sandbox::BaseUrl() const {
  return fmt::format("http://127.0.0.1:{}", Port());
}

std::string Sandbox::MonitoringUrl() const { return BaseUrl() + "/v2"; }

int Sandbox::AggregatorPort() const { return aggregator_->Port(); }

std::string Sandbox::AggregatorAddr() const {
  return fmt::format("127.0.0.1:{}", AggregatorPort());
}

std::vector<RecordedRequest> Sandbox::Requests(
    const RequestFilter& filter) const {
  // A count of 0 and no time-out make Wait return the current matches at once.
  return impl_->log_.Wait(filter, 0, std::chrono::milliseconds(0));
}

void Sandbox::ClearRequests() {
  impl_->log_.Clear();
}

bool Sandbox::WaitForRequests(const RequestFilter& filter, size_t count,
                              std::chrono::milliseconds timeout) const {
  // Wait also returns early when the sandbox stops, so the number of matches decides, and a stop
  // can give false too.
  return impl_->log_.Wait(filter, count, timeout).size() >= count;
}

size_t Sandbox::ConnectionCount() const {
  return impl_->log_.ConnectionCount();
}

Result<uint64_t> Sandbox::AddFault(Fault fault) {
  return impl_->faults_.Add(std::move(fault));
}

std::vector<std::pair<uint64_t, Fault>> Sandbox::Faults() const {
  return impl_->faults_.List();
}

void Sandbox::ClearFaults() { impl_->faults_.Release(/*clear_faults=*/true); }

void Sandbox::SeedFaults(uint64_t seed) { impl_->faults_.Seed(seed); }

void Sandbox::ReleaseHangs() { impl_->faults_.Release(/*clear_faults=*/false); }

void Sandbox::Reset() { impl_->Reset(); }

Json Sandbox::State() const { return impl_->State(); }

}  // namespace ox::sandbox
