// The few operating-system helpers every part of tmserver shares: one owner for
// a descriptor, one place that retries EINTR, one place that turns errno into a
// message, and whole-file reads and writes.
#pragma once

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tmserver {

// A failed system call; what() reads "<what>: <reason>".
class SystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the SystemError for the errno value `code`.
SystemError systemError(const std::string& what, int code = errno);

// Runs `call` again for as long as it fails with EINTR; returns its last result.
// Never use it for close(): a descriptor is gone after the first close.
template <typename Call>
auto retryOnInterrupt(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) result = call();
    return result;
}

// Sole owner of one file descriptor; closes it on destruction. Moving leaves -1.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, waiting as a blocking descriptor would. Throws SystemError.
void writeAll(int fd, std::string_view data);

// The whole content of the file at `path`. Throws SystemError (ENOENT when missing).
std::string readFile(const std::string& path);

// The whole content of the file at `path`, or nothing when there is no such file.
// Throws SystemError on any other failure.
std::optional<std::string> readFileIfAny(const std::string& path);

// Replaces the file at `path` with `content` so that a reader sees either the old file or
// the whole new one: a temporary file in the same folder is written, then renamed.
// Throws SystemError.
void writeFileAtomically(const std::string& path, std::string_view content);

// Removes the file at `path` when it is there; a missing file is no failure.
void removeFileIfAny(const std::string& path) noexcept;

// Calendar time in seconds since the epoch, with the fraction.
double calendarSeconds();

}  // namespace tmserver
