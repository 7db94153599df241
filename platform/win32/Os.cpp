// The process itself and the calendar clock: host/process.h.
#include <ctime>
#include <string>

#include "host/process.h"
#include "platform/win32/Win32.h"

namespace host {

void setErrorMode(unsigned mode) { ::SetErrorMode(mode); }

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::string executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return platform::wideToCp1251(path);
        }
        // Cut short: try a larger buffer.
        path.resize(path.size() * 2);
    }
}

std::string_view executablePathSeparators() { return "\\/"; }

std::int64_t calendarTimeMilliseconds() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // 100 ns ticks since 1601-01-01, 11,644,473,600 s before 1970-01-01.
    return ticks / 10'000 - 11'644'473'600'000;
}

// From the same clock as the milliseconds, so that a wait timed to end on a
// second's start finds that second begun.
std::int64_t calendarTime() { return calendarTimeMilliseconds() / 1000; }

}  // namespace host
