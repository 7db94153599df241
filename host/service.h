// What a service manager that watches the task is told: facts for its status
// line, keep-alives for its watchdog, the start of a stop. Implemented in
// platform/ServiceNotify.cpp (platform/win32/Service.cpp on Windows, where no
// service manager listens and every call does nothing).
//
// Each call returns at once: nothing here blocks or fails, and where no
// service manager listens nothing is sent. Every call is also a keep-alive:
// the task is moving. Texts given are copied; nothing is kept of the caller's.
#pragma once

#include <cstdint>
#include <string_view>

namespace host {

// The outcome of one step of a cycle.
enum class CycleStep { statementDone, statementFailed, rowRead, valueWritten, valueRefused };

// The run loop polls (a keep-alive and nothing else).
void serviceAlive();
// A cycle begins; `slotTime` is the calendar time at which its slot began.
void serviceCycleBegins(std::int64_t slotTime);
void serviceCycleStep(CycleStep step);
// The link to the database was lost, or it could not be opened again.
void serviceDatabaseLost(std::string_view errorText);
// The cycle has ended; `nextSlotTime` is the calendar time of the next
// cycle's slot, 0 when no cycle follows.
void serviceCycleEnds(std::int64_t nextSlotTime);
// The task has begun to stop.
void serviceStopping();

}  // namespace host
