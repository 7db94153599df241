// The local process monitor: the stop event that the console's control events
// and the monitor set, the ready event that the monitor waits on, and the
// events' set and wait operations.
#include <atomic>
#include <cstdlib>

#include "host/monitor.h"
#include "platform/Explanations.h"
#include "platform/Settings.h"
#include "platform/win32/Win32.h"

struct HostEventObject {
    platform::Handle event;
};

namespace {

// Read by the control handler, which runs on a thread of its own.
std::atomic<HANDLE> stopHandle{nullptr};

BOOL WINAPI onControlEvent(DWORD type) { return platform::handleControlEvent(type) ? TRUE : FALSE; }

}  // namespace

bool platform::handleControlEvent(unsigned long type) {
    // Only a process in a service's session gets the log-off event (an
    // interactive one is ended at log-off), and it gets it for the log-off of
    // any user: no stop request of the task's. Taken, so that the system's
    // own handler does not end the process either.
    if (type == CTRL_LOGOFF_EVENT) return true;
    HANDLE stop = stopHandle.load();
    if (!stop) return false;
    ::SetEvent(stop);
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return true;
    default:
        // Close and shut-down end the process once the handler returns: give
        // the task the time that the system allows to stop through its own
        // path first.
        ::Sleep(10000);
        return true;
    }
}

namespace {

// A named event of the environment's `setting`, opened or made; null when the
// setting is not there, or when the event cannot be had (said why).
platform::Handle namedEvent(const char* setting) {
    auto name = platform::settingText(setting);
    if (!name) return {};
    std::wstring wide = platform::cp1251ToWide(*name);
    // Manual reset: once set it stays set, as a stop request does not go away.
    platform::Handle event(::CreateEventW(nullptr, TRUE, FALSE, wide.c_str()));
    if (!event) {
        platform::explain("The event %s of %s cannot be opened: %s", name->c_str(), setting,
                          platform::errorText(::GetLastError()).c_str());
    }
    return event;
}

class Monitor {
public:
    Monitor() {
        stop_.event = namedEvent("CDL_STOP_EVENT");
        if (!stop_.event) stop_.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (stop_.event) {
            stopHandle.store(stop_.event.get());
            ::SetConsoleCtrlHandler(onControlEvent, TRUE);
        }
        ready_.event = namedEvent("CDL_READY_EVENT");
    }
    ~Monitor() {
        // The handler must not set an event that is about to close.
        stopHandle.store(nullptr);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    HostEvent stop() { return stop_.event ? &stop_ : nullptr; }
    HostEvent ready() { return ready_.event ? &ready_ : nullptr; }

private:
    HostEventObject stop_;
    HostEventObject ready_;
};

Monitor& monitor() {
    static Monitor m;
    return m;
}

}  // namespace

extern "C" int cdlPmonLocalRegisterProcess(int, char**, HostEvent* readyEvent, HostEvent* stopEvent) {
    Monitor& m = monitor();
    if (readyEvent) *readyEvent = m.ready();
    if (stopEvent) *stopEvent = m.stop();
    return m.stop() ? 1 : 0;
}

namespace host {

bool setEvent(HostEvent event) { return event && event->event && ::SetEvent(event->event.get()); }

WaitResult waitEvent(HostEvent event, int milliseconds) {
    platform::Deadline deadline = platform::deadlineAfter(milliseconds);
    if (event && event->event) {
        switch (::WaitForSingleObject(event->event.get(), platform::millisecondsLeft(deadline))) {
        case WAIT_OBJECT_0: return WaitResult::signalled;
        case WAIT_TIMEOUT: return WaitResult::timedOut;
        default: break;
        }
    }
    // A wait that cannot be made still takes its time: the run loop's only
    // pause is this wait, and it must not turn into a busy loop.
    ::Sleep(platform::millisecondsLeft(deadline));
    return WaitResult::failed;
}

}  // namespace host
