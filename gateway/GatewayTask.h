// The task: start-up, the run loop and shutdown.
#pragma once

#include <cstdint>
#include <string>

#include "database/DatabaseSession.h"
#include "gateway/GatewaySettings.h"
#include "host/rexlink.h"

namespace quillon {

class GatewayTask {
public:
    // Starts up, runs the loop until the task is to end, and shuts down.
    // Failures are reported on the error channel; the result is always 0.
    int run(int argc, char** argv);

private:
    // Closes the database and disconnects from the TM server, if connected.
    void shutDown();

    // Fetches the query template; false, with its message written, on failure.
    bool fetchTemplate();

    // Polls the keyboard and the stop event and runs one cycle at the start of
    // every period slot; returns when the task is to end.
    void runLoop();

    // Builds the cycle's batch from the template with the TM server's values
    // and runs it on the database; no failure in it ends the task.
    void runCycle();

    GatewaySettings settings_;
    RxlHandle link_ = 0;
    DatabaseSession database_;
    std::string queryTemplate_;
    std::string batch_;
    std::int64_t lastSlot_ = 0;
};

}  // namespace quillon
