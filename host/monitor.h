// The process monitor of the host services library and its events. One
// platform file implements all of it (platform/ProcessMonitor.cpp, and
// platform/win32/ProcessMonitor.cpp on Windows).
#pragma once

extern "C" {

// An event of the process monitor: a flag that another party sets and the task
// waits on. Opaque to the gateway; null means none. The monitor owns every
// event it hands out, for the life of the process: nobody closes one.
using HostEvent = struct HostEventObject*;

// Registers the process with the local process monitor. Fills `readyEvent`
// (may stay null: nobody waits for readiness) and `stopEvent` (null only when
// the monitor could not make one). The argument vector is not changed and not
// kept. Returns 1 when there is a stop event, 0 when there is none. Calling it
// again hands out the same events.
int cdlPmonLocalRegisterProcess(int argc, char** argv, HostEvent* readyEvent, HostEvent* stopEvent);

}  // extern "C"

namespace host {

// Signals `event`. False when the event could not be set, or is null.
bool setEvent(HostEvent event);

enum class WaitResult { signalled, timedOut, failed };

// Waits at most `milliseconds` for `event` to be signalled. A stop request,
// once made, stays signalled. An event that cannot be waited on (null among
// them) still takes the whole time and then gives `failed`, so that a loop
// that waits on it never spins.
WaitResult waitEvent(HostEvent event, int milliseconds);

}  // namespace host
