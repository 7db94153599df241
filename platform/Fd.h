// File descriptors and system errors, the way every platform unit uses them:
// one owner per descriptor, EINTR retried here and nowhere else, errno turned
// into words here and nowhere else.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// Owns one descriptor and closes it on destruction. Move-only; a moved-from
// owner holds -1.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int descriptor) noexcept : descriptor_(descriptor) {}
    Fd(Fd&& other) noexcept : descriptor_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return descriptor_; }
    bool valid() const noexcept { return descriptor_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept {
        int d = descriptor_;
        descriptor_ = -1;
        return d;
    }
    // Closes the held descriptor (if any) and takes `descriptor`.
    void reset(int descriptor = -1) noexcept;

private:
    int descriptor_ = -1;
};

// Calls `call` again for as long as it fails with EINTR; gives its last result.
template <typename Call>
auto retryOnInterrupt(Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result == -1 && errno == EINTR) continue;
        return result;
    }
}

// The system's words for an error number, in English whatever the locale, so
// that they pass the output channels unchanged. Never empty.
std::string errorText(int errorNumber);

// Writes all of `data` to `descriptor`, blocking as needed. False on failure,
// with errno set.
bool writeAll(int descriptor, std::string_view data);

using Deadline = std::chrono::steady_clock::time_point;

// A deadline `milliseconds` from now (none in the past for negative values).
Deadline deadlineAfter(int milliseconds);

// Milliseconds left until `deadline`, rounded up, 0 when it has passed.
int millisecondsLeft(Deadline deadline);

enum class PollResult { ready, timedOut, failed };

// Waits until `descriptor` shows one of `events` (poll flags) or the deadline
// passes. An interrupting signal only shortens the rest of the wait; `failed`
// leaves errno set.
PollResult pollUntil(int descriptor, short events, Deadline deadline, short* revents = nullptr);

}  // namespace platform
