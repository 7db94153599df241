// Answers one request of the wire protocol from the points table, under the faults in
// force, and logs it. Knows nothing of sockets.
#pragma once

#include <optional>

#include "platform/WireProtocol.h"
#include "tools/tmserver/Faults.h"
#include "tools/tmserver/Log.h"
#include "tools/tmserver/Points.h"

namespace tmserver {

struct Outcome {
    std::optional<wire::Message> reply;  // nothing to send when empty
    bool close = false;                  // close the connection once the reply is sent
};

// Handles `request` at calendar time `now`: logs its line, applies a write to `points`, and
// says what to send. A message that is no request (a reply opcode) is logged as an ERROR and
// closes the connection.
Outcome answer(const wire::Message& request, PointsTable& points, const Faults& faults, Log& log,
               double now);

}  // namespace tmserver
