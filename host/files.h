// Local files: the template copy that the task reads and deletes, and the lock
// of the working folder that guards it. Implemented in platform/Files.cpp
// (platform/win32/Files.cpp on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

// A local file opened for reading. The object owns the system's handle and
// closes it on destruction; it is neither copied nor moved (hold it by the
// pointer that openForReading gives).
class LocalFile {
public:
    // Opens an existing file for reading only; nothing is created. Null on
    // failure, with nothing said: the caller knows what the file is for.
    static std::unique_ptr<LocalFile> openForReading(const std::string& name);

    virtual ~LocalFile() = default;
    // Length in bytes; negative on failure.
    virtual std::int64_t length() = 0;
    // Reads up to `size` bytes from the current position, retrying short reads
    // until `size` bytes or the end; returns the count read, negative on failure.
    virtual std::int64_t read(char* buffer, std::size_t size) = 0;
};

// Deletes a local file; false when it could not (a missing one included).
bool deleteLocalFile(const std::string& name);

// Holds the working directory's lock for as long as it lives, so that two
// tasks in one folder do not fetch, read and delete the shared local template
// copy at the same time. On Linux the lock is a file of the task's own user,
// mode 0600, that the task creates in the folder and removes again: no other
// user can open it, so none can hold the task up; on Windows it is a mutex
// named after the folder. A sibling that holds it is waited
// for, at most for the platform's lock time limit, and a stop request ends
// the wait; what is waited for is said on the error channel, and so is why a
// lock is unavailable or abandoned. Constructing it never throws for a lock
// that cannot be had: state() says how it went.
class WorkingDirectoryLock {
public:
    enum class State {
        held,         // the lock is ours
        unavailable,  // no lock file could be used: the task goes on without one
        abandoned,    // the wait ran out or was stopped: the task is to end
    };

    WorkingDirectoryLock();
    // Gives the lock back, if held.
    ~WorkingDirectoryLock();
    WorkingDirectoryLock(const WorkingDirectoryLock&) = delete;
    WorkingDirectoryLock& operator=(const WorkingDirectoryLock&) = delete;

    State state() const noexcept { return state_; }

private:
    // What the platform holds while the lock is ours: its own owner of the
    // system's handle, defined by the file that implements the lock.
    class Holding;
    std::unique_ptr<Holding> holding_;  // null unless the lock is held
    State state_ = State::unavailable;
};

}  // namespace host
