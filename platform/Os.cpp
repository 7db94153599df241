// The operating-system services of host/os.h that need no state of their own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "host/cordale.h"
#include "host/os.h"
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

void setErrorMode(unsigned) {
    // Linux shows no message boxes for critical errors: nothing to turn off.
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::string executablePath() {
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            platform::explain("The program's own file name cannot be read from /proc/self/exe (%s), so no "
                              "default template name can be made from it", platform::errorText(errno).c_str());
            return {};
        }
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        // Possibly cut short: readlink does not say, so try a larger buffer.
        path.resize(path.size() * 2);
    }
}

std::string_view executablePathSeparators() { return "/"; }

std::int64_t calendarTimeMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// From the same clock as the milliseconds: time() may read one that moves only
// at the scheduler's tick, a few milliseconds behind, and a wait timed to end
// on a second's start must find that second begun.
std::int64_t calendarTime() { return calendarTimeMilliseconds() / 1000; }

std::unique_ptr<LocalFile> LocalFile::openForReading(const std::string& name) {
    platform::Fd descriptor(platform::retryOnInterrupt(
        [&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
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

// The lock file, created if need be, or -1 with the reason when it is not one
// that only this user can open.
int openLockFile(std::string& why) {
    platform::Fd descriptor(platform::retryOnInterrupt([] {
        return ::open(kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    }));
    if (!descriptor) {
        why = platform::errorText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(descriptor.get(), &st) != 0) {
        why = platform::errorText(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) why = "it is not a regular file";
    else if (st.st_uid != ::geteuid()) why = "it belongs to another user";
    else if ((st.st_mode & 077) != 0) why = "others may open it";
    if (!why.empty()) return -1;
    return descriptor.release();
}

// True when `descriptor` is still the file that the lock file's name names:
// a holder removes the file before it lets go, and a lock on a removed file
// locks nothing.
bool stillNamed(int descriptor) {
    struct stat held {}, named {};
    return ::fstat(descriptor, &held) == 0 && ::stat(kLockFileName, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

WorkingDirectoryLock::WorkingDirectoryLock() {
    const int waitMs = platform::settingInteger("CDL_LOCK_TIMEOUT_MS", kDefaultLockWaitMs, 0, 3'600'000);
    const platform::Deadline deadline = platform::deadlineAfter(waitMs);
    HostEvent stop = nullptr;
    (void)cdlPmonLocalRegisterProcess(0, nullptr, nullptr, &stop);
    bool told = false;
    for (;;) {
        std::string why;
        platform::Fd descriptor(openLockFile(why));
        if (!descriptor) {
            platform::explain("The lock file %s of the working folder cannot be used, so it is not locked: %s",
                              kLockFileName, why.c_str());
            return;
        }
        for (;;) {
            if (platform::retryOnInterrupt([&] { return ::flock(descriptor.get(), LOCK_EX | LOCK_NB); }) == 0) break;
            if (errno != EWOULDBLOCK) {
                platform::explain("The lock file %s of the working folder cannot be used, so it is not locked: %s",
                                  kLockFileName, platform::errorText(errno).c_str());
                return;
            }
            if (!told) {
                platform::explain("Waiting for another task of this working folder to give back its lock file %s",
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
                platform::explain("The wait for the lock file %s of the working folder ended by a stop request",
                                  kLockFileName);
                state_ = State::abandoned;
                return;
            }
        }
        if (stillNamed(descriptor.get())) {
            handle_ = descriptor.release();
            state_ = State::held;
            return;
        }
        // The holder removed the file as it let go: lock the one that is there now.
    }
}

WorkingDirectoryLock::~WorkingDirectoryLock() {
    if (handle_ < 0) return;
    // Removed while still held, so that no one can lock the old file after us;
    // closing the descriptor then gives the lock back.
    (void)::unlink(kLockFileName);
    ::close(static_cast<int>(handle_));
}

}  // namespace host
