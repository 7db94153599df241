// The task: start-up, the run loop and shutdown, and the cycle's steps.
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

    // Closes the database and disconnects from the TM server, if connected.
    void shutDown();

    // Fetches the query template; false, with its message written, on failure.
    bool fetchTemplate();

    // Polls the keyboard and the stop event and runs one cycle at the start of
    // every period slot; returns when the task is to end.
    void runLoop();

    // Builds the cycle's batch from the template with the TM server's values.
    void expandTemplate();

    // Executes the cycle's batch on the database.
    void runBatch();

    // Writes the rows of one query statement to the TM server.
    void mapRows(ResultSet& rows);

    const GatewaySettings& settings() const { return settings_; }
    const std::string& batch() const { return batch_; }

private:
    // Opens the database as start-up does, and warns when a read-only
    // connection was asked for and the driver did not keep it.
    void openDatabase();
    void runCycle();

    GatewaySettings settings_;
    RxlHandle link_ = 0;
    DatabaseSession database_;
    std::string queryTemplate_;
    std::string batch_;
    std::int64_t lastSlot_ = 0;
};

}  // namespace quillon
