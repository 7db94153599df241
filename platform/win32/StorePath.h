// The rules by which the configuration store takes a remote path on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The parts of remote path `remote` ('\'-separated), joined with '\' beneath
// the store, or empty with the reason in `why`. Only plain names pass: no
// empty, "." or ".." part, no drive, UNC or stream part, no name that the
// system takes for a device (CON, NUL, COM1, ...), none that it would change
// (a trailing dot or blank) and none of the characters that names cannot hold.
std::optional<std::string> storeRelativePath(std::string_view remote, std::string& why);

}  // namespace platform
