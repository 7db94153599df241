/*
 * Helpers for timed waits, system error texts and raw output on Win32 handles. A deadline fixed
 * once by deadlineAfter can be turned into the time left by millisecondsLeft as often as needed,
 * so several waits can share one limit.
 */
#include "platform/win32/Win32.h"

#include <algorithm>
#include <limits>

namespace platform {

Deadline deadlineAfter(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
}

DWORD millisecondsLeft(Deadline deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return 0;
    // Rounded up, so that a wait never wakes just before its deadline and spins.
    constexpr long long kLongest = std::numeric_limits<DWORD>::max() - 1;
    // The cap is one below the DWORD maximum, which the wait calls take as INFINITE, so a far
    // deadline never becomes an endless wait.
    return static_cast<DWORD>(std::min<long long>(left + 1, kLongest));
}

std::string errorText(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text, hence LocalFree below. Inserts such as %1 stay as they stand,
    // since no arguments are passed.
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) {
        // Language 0 lets the system pick a language when the US English text cannot be had.
        n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    }
    std::wstring words = n ? std::wstring(text, n) : std::wstring();
    if (text) ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    if (words.empty()) return "system error " + std::to_string(code);
    return wideToCp1251(words);
}

bool writeAll(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        // Chunks of at most 1 MiB fit a DWORD whatever the size of the data.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace platform
