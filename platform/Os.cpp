// The process itself and the calendar clock: host/process.h.
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

#include "host/process.h"
#include "platform/Explanations.h"
#include "platform/Fd.h"

namespace host {

void setErrorMode(unsigned) {
    // Linux shows no message boxes for critical errors: nothing to turn off.
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// The path that the program was started by, as the kernel kept it from the
// exec: a program started through a link bears the link's name, as one
// started on Windows bears the name it was started by. /proc/self/exe would
// name the link's target.
const char* pathStartedBy() {
    const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    // Started from a descriptor (fexecve), the path names the descriptor.
    if (path == nullptr || *path == '\0' || std::string_view(path).starts_with("/dev/fd/")) return nullptr;
    return path;
}

}  // namespace

std::string executablePath() {
    if (const char* path = pathStartedBy()) return path;
    std::string path(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            platform::explain(
                "The program's own file name cannot be read from /proc/self/exe (%s), so no "
                "default template name can be made from it",
                platform::errorText(errno).c_str());
            return {};
        }
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        // Possibly cut short: readlink does not say, so try a larger buffer.
        path.resize(path.size() * 2);
    }
}

std::string_view executablePathSeparators() { return "/"; }

std::int64_t calendarTimeMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// From the same clock as the milliseconds: time() may read one that moves only
// at the scheduler's tick, a few milliseconds behind, and a wait timed to end
// on a second's start must find that second begun.
std::int64_t calendarTime() { return calendarTimeMilliseconds() / 1000; }

}  // namespace host
