/*
 * Formats a printf-style message of whatever length and passes it to e_printf as one line.
 */
#include "platform/Explanations.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/channels.h"

namespace platform {

void explain(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    // Measuring uses up the first list, so the second pass needs its own copy.
    va_copy(again, arguments);
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string line(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    // Overwrites the terminating zero that vsnprintf put there.
    line.back() = '\n';
    e_printf("%s", line.c_str());
}

}  // namespace platform
