// The server itself: listens as the options say and serves clients until SIGTERM or SIGINT.
#pragma once

#include "tools/tmserver/Options.h"

namespace tmserver {

// Sets up everything the options name (signals, log, points, control file, listeners, ready
// file), then serves all clients from one poll loop: one request at a time per client, its
// reply sent before the next request is read. Returns 0 after a clean stop. Throws
// SystemError or PointsError when the server cannot start; once it listens, failures are
// logged and the server goes on.
int runServer(const Options& options);

}  // namespace tmserver
