#include "tools/tmserver/Log.h"

#include <fcntl.h>
#include <unistd.h>

namespace tmserver {

Log::Log(const std::string& path) {
    if (path.empty()) return;
    owned_ = Fd(retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }));
    if (!owned_) throw systemError(path);
    fd_ = owned_.get();
}

void Log::line(std::string_view text) noexcept {
    try {
        std::string whole(text);
        whole.push_back('\n');
        // One write per line, unbuffered: a reader never sees half a line, and a server
        // killed hard has still logged everything it answered.
        (void)writeAll(fd_, whole);
    } catch (...) {
    }
}

std::string logText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace tmserver
