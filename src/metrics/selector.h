// The aggregator sending task: picks the first aggregator URI that works
// and runs the binary or the text sender (sender.h) on it until the
// observation queue is closed.
//
//   // Start-up, with the run directory already filled into the URIs:
//   StartTask([=, &checkin] {
//     SendToAggregator(uris, bin_proto, name, samples, done, checkin);
//   });
//
// A URI is tried by creating a client and writing an empty datagram. A unix
// socket (a URI beginning with "/") is refused on this platform and given
// up at once. Any other failure (a name that does not resolve yet, a
// missing port) is tried again every 300 ms while less than 4 s have passed
// since the task started, because the aggregator's host entry may still be
// coming up; the 4 s are shared by the whole list, so once they are spent
// each remaining URI gets a single try. "Using aggregator URI <uri>" and
// "Ignoring aggregator URI <uri>: <error>" are logged at INFO; when no URI
// works the process ends with FATAL "No valid aggregator URIs" (exit 1).
//
// The task reports its health to `checkin` as "aggregator.SendToAggregator".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "metrics/sample.h"
#include "metrics/sender.h"
#include "runtime/checkin.h"

namespace ox::metrics {

inline constexpr std::string_view kSenderTaskName =
    "aggregator.SendToAggregator";
inline constexpr std::chrono::nanoseconds kUriRetryInterval =
    std::chrono::milliseconds(300);
inline constexpr std::chrono::nanoseconds kUriRetryBudget =
    std::chrono::nanoseconds(3'999'999'999);

// The first URI that works, or an empty optional after every URI was given
// up (each logged). Tries and waits on `clock`.
std::optional<std::string> SelectAggregatorURI(
    const std::vector<std::string>& uris, Clock& clock);

// The whole task: selection, then the binary sender (`binary` true) or the
// text sender, which put 1 on `done` when they end.
void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      std::string_view program,
                      std::shared_ptr<Chan<Sample>> samples,
                      std::shared_ptr<Chan<int>> done,
                      runtime::Checkin& checkin, SenderEnv env = {});

}  // namespace ox::metrics
