#include "platform/Fd.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace platform {

void Fd::reset(int descriptor) noexcept {
    if (descriptor_ >= 0 && descriptor_ != descriptor) {
        // Never retried: after EINTR the descriptor is already gone on Linux,
        // and closing it again could close one that another part just opened.
        ::close(descriptor_);
    }
    descriptor_ = descriptor;
}

std::string errorText(int errorNumber) {
    // strerror would follow LC_MESSAGES; the channels expect plain ASCII.
    if (const char* words = ::strerrordesc_np(errorNumber)) return words;
    return "error " + std::to_string(errorNumber);
}

bool writeAll(int descriptor, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = retryOnInterrupt([&] { return ::write(descriptor, data.data(), data.size()); });
        if (written < 0) {
            if (errno == EAGAIN) {
                // A non-blocking descriptor that is full: wait until it drains.
                pollfd p{descriptor, POLLOUT, 0};
                if (retryOnInterrupt([&] { return ::poll(&p, 1, -1); }) < 0) return false;
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

Deadline deadlineAfter(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
}

int millisecondsLeft(Deadline deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

PollResult pollUntil(int descriptor, short events, Deadline deadline, short* revents) {
    for (;;) {
        pollfd p{descriptor, events, 0};
        int n = ::poll(&p, 1, millisecondsLeft(deadline));
        if (n > 0) {
            if (revents) *revents = p.revents;
            return PollResult::ready;
        }
        if (n == 0) return PollResult::timedOut;
        // A signal cut the wait short: wait for the rest of the time only.
        if (errno != EINTR) return PollResult::failed;
    }
}

}  // namespace platform
