// The folder of the TM server's local sockets, one per pipe name, and the rule
// that says which such folder a client may trust. The client and the TM server
// simulator both take the folder from here, so that they meet in the same one.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// The pipe folder: $RXL_PIPE_DIR, else $XDG_RUNTIME_DIR/rexlink, else
// /tmp/rexlink-UID with the process's effective user id (an empty variable
// counts as unset). The folder need not exist.
std::string pipeFolderPath();

// The mode of a pipe folder (and of its missing parents) that the TM server
// makes itself: its own user's only, as the client trusts it.
inline constexpr mode_t kPipeFolderMode = 0700;

// What a client makes of a pipe folder. Anyone else who could put a socket in
// it could pose as the TM server, so the folder must belong to the user whose
// rights the kernel checks, the effective one, or to root, and others may not
// write to it.
enum class PipeFolderVerdict {
    trusted,
    otherOwner,   // it belongs to another user
    othersWrite,  // others may write to it
};

// The verdict on a folder of owner `owner` and mode `mode` for the user `user`.
// An owner that is not the user's weighs more than the mode.
PipeFolderVerdict judgePipeFolder(uid_t owner, mode_t mode, uid_t user);

// The verdict on a folder of owner `owner` and mode `mode` for this process.
PipeFolderVerdict judgePipeFolder(uid_t owner, mode_t mode);

}  // namespace platform
