// The three output channels for the fuzz targets: each call formats its text
// as the host would, so that a bad format or argument still shows under the
// sanitizers, and then the text is dropped: a fuzz run prints nothing of its own.
#include <cstdarg>
#include <cstdio>

#include "host/cordale.h"

namespace {

__attribute__((format(printf, 1, 0))) void discard(const char* format, va_list arguments) {
    static char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
}

}  // namespace

extern "C" {

void d_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    discard(format, arguments);
    va_end(arguments);
}

void m_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    discard(format, arguments);
    va_end(arguments);
}

void e_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    discard(format, arguments);
    va_end(arguments);
}

}  // extern "C"
