// Local files and the working folder's lock: host/files.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "host/files.h"
#include "host/monitor.h"
#include "platform/Explanations.h"
#include "platform/Fd.h"
#include "platform/Settings.h"

namespace host {
namespace {

class PosixLocalFile final : public LocalFile {
public:
    explicit PosixLocalFile(platform::Fd descriptor) : descriptor_(std::move(descriptor)) {}

    std::int64_t length() override {
        struct stat st {};
        if (::fstat(descriptor_.get(), &st) != 0) return -1;
        return static_cast<std::int64_t>(st.st_size);
    }

    std::int64_t read(char* buffer, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = platform::retryOnInterrupt(
                [&] { return ::read(descriptor_.get(), buffer + done, size - done); });
            if (n < 0) return -1;
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<std::int64_t>(done);
    }

private:
    platform::Fd descriptor_;
};

}  // namespace

std::unique_ptr<LocalFile> LocalFile::openForReading(const std::string& name) {
    platform::Fd descriptor(
        platform::retryOnInterrupt([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!descriptor) return nullptr;
    return std::make_unique<PosixLocalFile>(std::move(descriptor));
}

bool deleteLocalFile(const std::string& name) { return ::unlink(name.c_str()) == 0; }

namespace {

constexpr const char* kLockFileName = ".lastquery.sql.lock";

// A sibling holds the lock while it fetches (a fetch is given 60 s), reads and
// deletes its copy: twice that is room for a slow one, and a hung one ends the
// wait instead of holding this task for ever.
constexpr int kDefaultLockWaitMs = 120'000;
constexpr int kLockPollMs = 100;

// The lock file, created if need be, or none with the reason when it is not
// one that only this user can open.
platform::Fd openLockFile(std::string& why) {
    platform::Fd descriptor(platform::retryOnInterrupt([] {
        return ::open(kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    }));
    if (!descriptor) {
        why = platform::errorText(errno);
        return {};
    }
    struct stat st {};
    if (::fstat(descriptor.get(), &st) != 0) {
        why = platform::errorText(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_uid != ::geteuid())
        why = "it belongs to another user";
    else if ((st.st_mode & 077) != 0)
        why = "others may open it";
    if (!why.empty()) return {};
    return descriptor;
}

// True when `descriptor` is still the file that the lock file's name names:
// a holder removes the file before it lets go, and a lock on a removed file
// locks nothing.
bool stillNamed(int descriptor) {
    struct stat held = {};
    struct stat named = {};
    return ::fstat(descriptor, &held) == 0 && ::stat(kLockFileName, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

// The locked lock file. Removed while still held, so that no one can lock the
// old file after us; closing the descriptor then gives the lock back.
class WorkingDirectoryLock::Holding {
public:
    explicit Holding(platform::Fd descriptor) : descriptor_(std::move(descriptor)) {}
    ~Holding() { (void)::unlink(kLockFileName); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    platform::Fd descriptor_;
};

WorkingDirectoryLock::WorkingDirectoryLock() {
    const int waitMs = platform::settingInteger("CDL_LOCK_TIMEOUT_MS", kDefaultLockWaitMs, 0, 3'600'000);
    const platform::Deadline deadline = platform::deadlineAfter(waitMs);
    HostEvent stop = nullptr;
    (void)cdlPmonLocalRegisterProcess(0, nullptr, nullptr, &stop);
    bool told = false;
    for (;;) {
        std::string why;
        platform::Fd descriptor = openLockFile(why);
        if (!descriptor) {
            platform::explain(
                "The lock file %s of the working folder cannot be used, so it is not locked: %s",
                kLockFileName, why.c_str());
            return;
        }
        for (;;) {
            if (platform::retryOnInterrupt([&] { return ::flock(descriptor.get(), LOCK_EX | LOCK_NB); }) == 0)
                break;
            if (errno != EWOULDBLOCK) {
                platform::explain(
                    "The lock file %s of the working folder cannot be used, so it is not locked: %s",
                    kLockFileName, platform::errorText(errno).c_str());
                return;
            }
            if (!told) {
                platform::explain(
                    "Waiting for another task of this working folder to give back its lock file %s",
                    kLockFileName);
                told = true;
            }
            if (platform::millisecondsLeft(deadline) <= 0) {
                platform::explain("The lock file %s of the working folder was not given back within %d ms",
                                  kLockFileName, waitMs);
                state_ = State::abandoned;
                return;
            }
            const int pause = std::min(kLockPollMs, platform::millisecondsLeft(deadline));
            if (host::waitEvent(stop, pause) == WaitResult::signalled) {
                platform::explain(
                    "The wait for the lock file %s of the working folder ended by a stop request",
                    kLockFileName);
                state_ = State::abandoned;
                return;
            }
        }
        if (stillNamed(descriptor.get())) {
            holding_ = std::make_unique<Holding>(std::move(descriptor));
            state_ = State::held;
            return;
        }
        // The holder removed the file as it let go: lock the one that is there now.
    }
}

WorkingDirectoryLock::~WorkingDirectoryLock() = default;

}  // namespace host
