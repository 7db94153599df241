/*
 * Whole-file reads and writes and the calendar clock, with failed calls turned into SystemError
 * carrying the path and the reason. Descriptors are held by Fd, so they are closed when an
 * exception leaves a function too.
 */
#include "tools/tmserver/Sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace tmserver {

SystemError systemError(const std::string& what, int code) {
    return SystemError(what + ": " + platform::errorText(code));
}

std::string readFile(const std::string& path) {
    auto content = readFileIfAny(path);
    if (!content) throw systemError(path, ENOENT);
    return *content;
}

std::optional<std::string> readFileIfAny(const std::string& path) {
    Fd fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    // Also the result when a folder in the path is missing.
    if (!fd && errno == ENOENT) return std::nullopt;
    if (!fd) throw systemError(path);
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) throw systemError(path);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

void writeFileAtomically(const std::string& path, std::string_view content) {
    // The process id keeps two processes writing the same path apart: process 42 writes
    // "points.tmp42" for "points".
    std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        Fd fd(retryOnInterrupt(
            [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
        if (!fd) throw systemError(temporary);
        if (!writeAll(fd.get(), content)) {
            // Saved first, because the removal may overwrite errno.
            int code = errno;
            removeFileIfAny(temporary);
            throw systemError(temporary + ": write", code);
        }
    }
    // The block above has closed the descriptor by now. On failure the old file stays and the
    // temporary one is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int code = errno;
        removeFileIfAny(temporary);
        throw systemError(path, code);
    }
}

// Ignores every failure, so error paths can call it without losing their own error.
void removeFileIfAny(const std::string& path) noexcept { ::unlink(path.c_str()); }

double calendarSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace tmserver
