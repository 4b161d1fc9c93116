/*
 * Finds a usable aggregator URI and then hands the queue to a sender. Candidates are probed
 * strictly in list order, each until it works or is given up, so an earlier URI wins over a later
 * one. The sender makes its own client, as the probe's is closed after each try.
 */
#include "metrics/selector.h"

#include "log/logger.h"
#include "runtime/checkin.h"

namespace ox::metrics {
namespace {

// One try: a client, an empty datagram, closed again.
Error Probe(const std::string& uri) {
  auto c = NewClient("auto", uri);
  if (!c) return c.error();
  const WriteResult w = (*c)->Write("");
  (void)(*c)->Close();
  // The write's error decides the result; that of Close is ignored.
  return w.err;
}

}  // namespace

std::optional<std::string> SelectAggregatorURI(
    const std::vector<std::string>& uris, Clock& clock) {
  const auto start = clock.SteadyNow();
  for (const std::string& uri : uris) {
    for (;;) {
      const Error err = Probe(uri);
      if (!err) {
        log::Printf("Using aggregator URI {}", uri);
        return uri;
      }
      // With probes that fail instantly, the tries fall at 0, 300, ... 3900 and 4200 ms: the one
      // at 3900 is still within the budget and earns a last retry.
      if (err.Message() != kUnixNotSupported &&
          clock.SteadyNow() - start <= kUriRetryBudget) {
        clock.SleepUntil(clock.SteadyNow() + kUriRetryInterval);
        continue;
      }
      log::Printf("Ignoring aggregator URI {}: {}", uri, err);
      break;
    }
  }
  return std::nullopt;
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      std::string_view program,
                      std::shared_ptr<Chan<Sample>> samples,
                      std::shared_ptr<Chan<int>> done,
                      runtime::Checkin& checkin, SenderEnv env) {
  auto state =
      checkin.StartWithTimeout(kSenderTaskName, std::chrono::seconds(0));
  runtime::ExitGuard exit(state);
  auto uri = SelectAggregatorURI(uris, *env.clock);
  // Ends the process, so `*uri` below is read only when a URI was found.
  if (!uri) log::Fatalf("No valid aggregator URIs");
  if (binary) {
    SendGobsToAggregator(std::move(samples), std::move(done), *uri, program,
                         std::move(env));
  } else {
    text::SendToAggregator(std::move(samples), std::move(done), *uri, program,
                           std::move(env));
  }
}

}  // namespace ox::metrics
