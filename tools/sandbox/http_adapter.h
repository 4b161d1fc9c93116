// Puts requests as httplib hands them over back into the form they were
// sent in, for the sandbox's server: cpp-httplib 0.11 would otherwise drop
// the body of a GET, read a body of unknown length until the connection
// ends and inflate gzip bodies itself.
#pragma once

#include <httplib.h>

#include "sandbox/module.h"

namespace ox::sandbox {

// The pre-routing hook: runs before httplib reads the body and parks what
// would mislead it.
httplib::Server::HandlerResponse FixUpRequest(const httplib::Request& req);

// The request as the client sent it: method, target, query and headers
// (the body is the caller's to decode).
Call ToCall(const httplib::Request& req);

}  // namespace ox::sandbox
