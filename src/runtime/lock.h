// One instance per host id: an exclusive advisory lock on a file that stays
// open for the life of the process, so the lock goes away only when the
// process does (also after a crash). The file itself is never removed.
#pragma once

#include <string>

#include "core/error.h"

namespace ox::runtime {

// Creates `dir` (mode 0755, with parents), opens or creates `dir/name`
// read-only with mode 0400 and takes the lock without waiting. A directory
// that cannot be created is fatal (exit code 1); an unopenable file or a lock
// held elsewhere is returned as an error. The descriptor is kept open on
// purpose: closing it would release the lock.
Error LockProcess(const std::string& dir, const std::string& name);

// Tries to take an exclusive flock on an open descriptor without waiting.
Error LockFile_NoBlock(int fd);

// True when an error of LockProcess or LockFile_NoBlock means that another
// process holds the lock; false for any other reason (a file that cannot
// be opened or created, a file system without locks).
bool HeldElsewhere(const Error& err);

// True when the family's supervisor started this process
// ("__OX_SUPERVISOR" set to a non-empty value). The first call logs the
// answer at DEBUG.
bool IsSupervisorChild();

}  // namespace ox::runtime
