/*
 * Checks a remote path part by part and rebuilds it as a relative path, or refuses it with a
 * reason. storeRelativePath first turns away empty and absolute paths, then tests each part
 * between backslashes, asking isDeviceName about reserved names. The reason text doubles as the
 * verdict: once it is set the walk ends, and no partly built path is returned.
 */
#include "platform/win32/StorePath.h"

#include <array>

namespace platform {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The system opens a device for these names, whatever extension follows and
// in any case: "nul.txt" is the null device in every folder.
bool isDeviceName(std::string_view part) {
    // Only the text before the first dot counts, less its trailing blanks: "nul .tar.gz" gives
    // "nul", which upper turns into "NUL".
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string name;
    for (char c : base) name += upper(c);
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : kPlain) {
        if (name == device) return true;
    }
    if (name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '0' &&
        name[3] <= '9') {
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> storeRelativePath(std::string_view remote, std::string& why) {
    // The loop below takes an empty reason as a pass, so text left from an earlier call would
    // refuse a good path.
    why.clear();
    if (remote.empty()) {
        why = "the remote path is empty";
        return std::nullopt;
    }
    const bool drive = remote.size() >= 2 && remote[1] == ':';
    if (remote.front() == '\\' || remote.front() == '/' || drive) {
        why = "the remote path is absolute";
        return std::nullopt;
    }
    std::string relative;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = remote.find('\\', start);
        std::string_view part = remote.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty())
            why = "the remote path has an empty part";
        else if (part == ".")
            why = "the remote path has a '.' part";
        else if (part == "..")
            why = "the remote path has a '..' part";
        else if (part.find('/') != std::string_view::npos)
            why = "a part of the remote path holds '/'";
        else if (part.find(':') != std::string_view::npos)
            why = "a part of the remote path holds ':'";
        else if (part.find_first_of("<>\"|?*") != std::string_view::npos) {
            why = "a part of the remote path holds a character that names cannot hold";
        } else if (part.back() == '.' || part.back() == ' ') {
            why = "a part of the remote path ends in a dot or a blank";
        } else if (isDeviceName(part)) {
            why = "a part of the remote path names a device";
        }
        // Bytes are read as unsigned because letters above 0x7F can be negative as plain char and
        // would then count as control characters.
        for (unsigned char c : part) {
            if (why.empty() && c < 0x20) why = "a part of the remote path holds a control character";
        }
        if (!why.empty()) return std::nullopt;
        if (!relative.empty()) relative += '\\';
        relative += part;
        // A trailing '\' does not stop here but leads to one more round with an empty part, so
        // "a\" is refused.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return relative;
}

}  // namespace platform
