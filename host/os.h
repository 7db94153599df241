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
