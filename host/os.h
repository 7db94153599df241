// The operating-system services that the gateway uses. The platform implements
// them; tests may link a fake instead, which is why the gateway reaches the
// clock, the keyboard, the events and local files only through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
// An event of the process monitor: a flag that another party sets and the task
// waits on. Opaque to the gateway; null means none.
using HostEvent = struct HostEventObject*;
}

namespace host {

// Turns the system's critical-error message boxes off (a no-op where there are none).
void setErrorMode(unsigned mode);

std::uint32_t currentProcessId();

// The full path of the program's own executable, as the system gives it.
std::string executablePath();

// The characters that end a folder's name in executablePath() ("/" on a
// system that knows only that one).
std::string_view executablePathSeparators();

// Signals `event`. False when the event could not be set.
bool setEvent(HostEvent event);

enum class WaitResult { signalled, timedOut, failed };

// Waits at most `milliseconds` for `event` to be signalled.
WaitResult waitEvent(HostEvent event, int milliseconds);

// Calendar time in whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t calendarTime();

// Calendar time in milliseconds since 1970-01-01 00:00:00 UTC, from the
// system's real-time clock at its full resolution (whole seconds of it are
// calendar seconds); the run loop times its waits to a slot boundary with it.
std::int64_t calendarTimeMilliseconds();

// True when a key press is waiting on the console; never blocks.
bool keyWaiting();

// Reads one waiting key without echo.
int readKey();

// The console echo (standard output), in code page 1251.
void consoleWrite(std::string_view text);
void consoleFlush();

// Standard output, unconverted and unbuffered: the usage text.
void writeStandardOutput(std::string_view text);

// A local file opened for reading. Move-only; closes on destruction.
class LocalFile {
public:
    // Opens an existing file for reading only; nothing is created. Null on failure.
    static std::unique_ptr<LocalFile> openForReading(const std::string& name);

    virtual ~LocalFile() = default;
    // Length in bytes; negative on failure.
    virtual std::int64_t length() = 0;
    // Reads up to `size` bytes from the current position, retrying short reads
    // until `size` bytes or the end; returns the count read, negative on failure.
    virtual std::int64_t read(char* buffer, std::size_t size) = 0;
};

// The query template as read, handed to the platform before it is used: the
// platform warns on the error channel when the text looks like UTF-8, or
// converts it to code page 1251 when its setting says that the template is
// UTF-8. False when the text cannot be used; the reason is then on the error
// channel.
bool adoptTemplateText(std::string& text);

// ---- What a service manager that watches the task is told ----
// Facts for its status line, keep-alives for its watchdog, the start of a
// stop. Each call returns at once: nothing here blocks or fails, and where no
// service manager listens nothing is sent. Every call is also a keep-alive:
// the task is moving.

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

// Deletes a local file; false when it could not.
bool deleteLocalFile(const std::string& name);

// Holds the working directory's lock for as long as it lives, so that two
// tasks in one folder do not fetch, read and delete the shared local template
// copy at the same time. The lock is a file of the task's own user, mode 0600,
// that the task creates in the folder and removes again: no other user can
// open it, so none can hold the task up. A sibling that holds it is waited
// for, at most for the platform's lock time limit, and a stop request ends
// the wait; what is waited for is said on the error channel.
class WorkingDirectoryLock {
public:
    enum class State {
        held,         // the lock is ours
        unavailable,  // no lock file could be used: the task goes on without one
        abandoned,    // the wait ran out or was stopped: the task is to end
    };

    WorkingDirectoryLock();
    ~WorkingDirectoryLock();
    WorkingDirectoryLock(const WorkingDirectoryLock&) = delete;
    WorkingDirectoryLock& operator=(const WorkingDirectoryLock&) = delete;

    State state() const noexcept { return state_; }

private:
    // The system's handle of the lock file: a descriptor, or a handle value
    // where the system gives handles; -1 for none.
    std::intptr_t handle_ = -1;
    State state_ = State::unavailable;
};

}  // namespace host
