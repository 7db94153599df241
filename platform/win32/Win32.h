// What the Win32 platform units share: the system headers in one order, an
// owner for kernel handles, deadlines, the system's error texts and the
// conversions between code page 1251 and the system's UTF-16.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Owns one kernel handle; closes it on destruction. Both null and
// INVALID_HANDLE_VALUE mean none, as the system's calls give either.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const noexcept { return valid(); }

private:
    HANDLE handle_ = nullptr;
};

using Deadline = std::chrono::steady_clock::time_point;
Deadline deadlineAfter(int milliseconds);
// Milliseconds until `deadline`, 0 when it has passed; fits a DWORD wait.
DWORD millisecondsLeft(Deadline deadline);

// The system's words for error `code` (English where the system has them),
// without the line end and the full stop the system adds.
std::string errorText(DWORD code);

// The gateway's code page 1251 bytes and the system's UTF-16. A character
// that the code page cannot hold becomes '?'.
std::wstring cp1251ToWide(std::string_view text);
std::string wideToCp1251(std::wstring_view text);

// Writes all of `data` to a file, pipe or console handle; false on failure.
bool writeAll(HANDLE handle, std::string_view data);

// True when `handle` is a console (then text goes to it as UTF-16).
bool isConsole(HANDLE handle);

// Whether a console input event is a key press: a key going down that gives a
// character, or any other key (an arrow, a function key, Delete) but a
// modifier or a lock key alone.
bool isKeyPress(const INPUT_RECORD& record);

// The console control handler's work: true when the event is taken. Ctrl+C,
// Ctrl+Break, closing the console and shut-down set the stop event; log-off is
// taken without it.
bool handleControlEvent(unsigned long type);

}  // namespace platform

#include "platform/Charset.h"

namespace platform {

// Writes code page 1251 `text` to a handle: as UTF-16 to a console, else as
// `charset` wants it. False on failure.
bool writeText(HANDLE handle, std::string_view text, OutputCharset charset);

}  // namespace platform
