// The credential_process of a shared-config profile: the operator's program
// that prints credentials as JSON on its standard output.
//
// The command is split into words as the reference SDK's shlex does (no
// shell runs it), started with standard input and error on /dev/null, no
// signals blocked and in a process group of its own, and given `timeout`
// (real time: it bounds a real program) to write its answer and exit; on
// time-out the whole group is killed. The answer is
//   {"Version": 1, "AccessKeyId": ..., "SecretAccessKey": ...
//    [, "SessionToken": ...][, "Expiration": "<RFC 3339>"]}
// and at most 64 KiB. Error texts begin "credential_process of profile
// %q" and name the program when it cannot start, never its arguments nor
// its output, which may hold secrets.
//
// Thread safety: may be called from several threads at once.
#pragma once

#include <chrono>
#include <string>

#include "cloud/credentials.h"
#include "core/error.h"

namespace ox::cloud {

// Runs `command` for `profile` and reads its answer; Source is "process".
Result<Credentials> ProcessCredentials(const std::string& command,
                                       const std::string& profile,
                                       std::chrono::milliseconds timeout);

}  // namespace ox::cloud
