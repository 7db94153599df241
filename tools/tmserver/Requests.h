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
    int version = 0;                     // a hello's: the version agreed from now on
};

// Handles `request` at calendar time `now`: logs its line, applies a write to `points`, and
// says what to send. A message that is no request (a reply opcode) is logged as an ERROR and
// closes the connection. A hello agrees the protocol version: with `protocol` 0 version 2
// when the client offers it and 1 otherwise; with `protocol` 1 the hello is read as a server
// of version 1 reads it (the whole text is the name) and answered likewise; with `protocol`
// 2 a hello without the offer is refused. A reply carries the request's identity.
Outcome answer(const wire::Message& request, PointsTable& points, const Faults& faults, Log& log, double now,
               int protocol = 0);

}  // namespace tmserver
