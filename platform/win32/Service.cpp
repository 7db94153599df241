// What a service manager is told. The Windows build runs as a console task
// under its process monitor, and nothing there listens for status lines or
// keep-alives: every call is a no-op.
#include "host/service.h"

namespace platform {

void noteTelemetryCall(bool, const char*) {}

}  // namespace platform

namespace host {

void serviceAlive() {}
void serviceCycleBegins(std::int64_t) {}
void serviceCycleStep(CycleStep) {}
void serviceDatabaseLost(std::string_view) {}
void serviceCycleEnds(std::int64_t) {}
void serviceStopping() {}

}  // namespace host
