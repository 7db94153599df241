// The request log: one line per event, written at once, so that a test can read
// what the server was asked while the server runs.
#pragma once

#include <string>
#include <string_view>

#include "tools/tmserver/Sys.h"

namespace tmserver {

class Log {
public:
    // Appends to the file at `path`, created when missing; an empty path means standard
    // error (not owned, never closed). Throws SystemError when the file cannot be opened.
    explicit Log(const std::string& path);

    // Writes `text` and a line end with one write call. A failed write is dropped: the
    // log must never stop the server.
    void line(std::string_view text) noexcept;

private:
    Fd owned_;
    int fd_ = 2;
};

// `bytes` made safe for one log line: printable ASCII stays, a backslash is doubled,
// every other byte (controls, 8-bit bytes) becomes \xHH.
std::string logText(std::string_view bytes);

}  // namespace tmserver
