// The operating-system services of host/os.h that need no state of their own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include "host/cordale.h"
#include "host/os.h"
#include "platform/Fd.h"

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
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        // Possibly cut short: readlink does not say, so try a larger buffer.
        path.resize(path.size() * 2);
    }
}

std::string_view executablePathSeparators() { return "/"; }

std::int64_t calendarTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t calendarTimeMilliseconds() {
    // time() may read a clock that moves only at the scheduler's tick, a few
    // milliseconds behind this one: whoever times a wait to a second's start
    // must take the second from here too.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::unique_ptr<LocalFile> LocalFile::openForReading(const std::string& name) {
    platform::Fd descriptor(platform::retryOnInterrupt(
        [&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!descriptor) return nullptr;
    return std::make_unique<PosixLocalFile>(std::move(descriptor));
}

bool deleteLocalFile(const std::string& name) { return ::unlink(name.c_str()) == 0; }

WorkingDirectoryLock::WorkingDirectoryLock() {
    const int descriptor = platform::retryOnInterrupt(
        [] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    handle_ = descriptor;
    if (descriptor < 0) {
        e_printf("Cannot lock the working directory: %s\n", platform::errorText(errno).c_str());
        return;
    }
    if (platform::retryOnInterrupt([&] { return ::flock(descriptor, LOCK_EX); }) != 0) {
        e_printf("Cannot lock the working directory: %s\n", platform::errorText(errno).c_str());
    }
}

WorkingDirectoryLock::~WorkingDirectoryLock() {
    // Closing the descriptor gives the lock back.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace host
