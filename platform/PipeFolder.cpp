/*
 * Derives the socket folder's path from the environment or the effective user id, and separately
 * judges an owner and mode that the caller has already read.
 */
#include "platform/PipeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

// Set and not empty, as the platform's settings read the environment.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::string pipeFolderPath() {
    // Taken as it stands, with no "/rexlink" added.
    if (const char* folder = variable("RXL_PIPE_DIR")) return folder;
    if (const char* runtime = variable("XDG_RUNTIME_DIR")) return std::string(runtime) + "/rexlink";
    return "/tmp/rexlink-" + std::to_string(::geteuid());
}

PipeFolderVerdict judgePipeFolder(uid_t owner, mode_t mode, uid_t user) {
    if (owner != user && owner != 0) return PipeFolderVerdict::otherOwner;
    // Only this bit of the mode counts: 0755 passes, 0757 does not, and the sticky bit of 1777
    // changes nothing.
    if ((mode & S_IWOTH) != 0) return PipeFolderVerdict::othersWrite;
    return PipeFolderVerdict::trusted;
}

PipeFolderVerdict judgePipeFolder(uid_t owner, mode_t mode) {
    return judgePipeFolder(owner, mode, ::geteuid());
}

}  // namespace platform
