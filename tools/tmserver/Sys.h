// The few operating-system helpers every part of tmserver shares: the
// platform's descriptor owner, EINTR retry and whole write, failures as
// exceptions, and whole-file reads and writes.
#pragma once

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Fd.h"

namespace tmserver {

// A failed system call; what() reads "<what>: <reason>".
class SystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the SystemError for the errno value `code`.
SystemError systemError(const std::string& what, int code = errno);

// One owner per descriptor, the one EINTR retry and the one whole write, as the platform
// has them.
using platform::Fd;
using platform::retryOnInterrupt;
using platform::writeAll;

// The whole content of the file at `path`. Throws SystemError (ENOENT when missing).
std::string readFile(const std::string& path);

// The whole content of the file at `path`, or nothing when there is no such file.
// Throws SystemError on any other failure.
std::optional<std::string> readFileIfAny(const std::string& path);

// Replaces the file at `path` with `content` so that a reader sees either the old file or
// the whole new one: a temporary file in the same folder is written, then renamed.
// Throws SystemError.
void writeFileAtomically(const std::string& path, std::string_view content);

// Removes the file at `path` when it is there; a missing file is no failure.
void removeFileIfAny(const std::string& path) noexcept;

// Calendar time in seconds since the epoch, with the fraction.
double calendarSeconds();

}  // namespace tmserver
