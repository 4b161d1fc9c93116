// Profile: the profiling task. Captures one kind of profile over and over
// and uploads each capture to the monitoring service.
//
//   std::thread([&] {
//     Error err = Profile(client, host_id, "ox-rivur-izodida", "cpu/30s");
//     log::Println(err);  // only malformed options and CPU start failures
//   });
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace ox {
class Done;
}
namespace ox::api {
class Client;
}

namespace ox::profile {

// `option` is "<type>/<interval>": type one of cpu, heap, block, mutex,
// goroutine, threadcreate; interval a duration ("30s", "1m").
// Returns only on failure, or (tests) once `stop` is closed, with no error.
Error Profile(api::Client& client, uint64_t host_id, std::string_view agent,
              std::string_view option, Done* stop = nullptr);

}  // namespace ox::profile
