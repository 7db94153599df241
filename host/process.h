// The process itself and the calendar clock. Implemented in platform/Os.cpp
// (platform/win32/Os.cpp on Windows); none of these calls fails in a way the
// caller must handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// Turns the system's critical-error message boxes off (a no-op where there are none).
void setErrorMode(unsigned mode);

std::uint32_t currentProcessId();

// The full path of the program's own executable, as the system gives it: the
// path it was started by, a link's own when it was started through one.
// Empty when the system does not say; the reason is then on the error channel
// where the system gives one.
std::string executablePath();

// The characters that end a folder's name in executablePath() ("/" on a
// system that knows only that one).
std::string_view executablePathSeparators();

// Calendar time in whole seconds since 1970-01-01 00:00:00 UTC, from the same
// clock as calendarTimeMilliseconds(): never a second behind it.
std::int64_t calendarTime();

// Calendar time in milliseconds since 1970-01-01 00:00:00 UTC, from the
// system's real-time clock at its full resolution (whole seconds of it are
// calendar seconds); the run loop times its waits to a slot boundary with it.
std::int64_t calendarTimeMilliseconds();

}  // namespace host
