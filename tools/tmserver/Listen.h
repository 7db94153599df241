// The listening sockets: the Unix socket in the pipe folder and the loopback TCP port.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tmserver/Sys.h"

namespace tmserver {

// Creates the pipe folder `folder` (platform::pipeFolderPath()) and any missing parents with
// the pipe folder's mode, platform::kPipeFolderMode; an existing folder is left as it is.
// Throws SystemError.
void makeFolder(const std::string& folder);

// Gives the file at `path` the group `group` (a name or a number; empty: left as it is) and
// the mode `mode` (-1: left as it is). Throws SystemError, also for an unknown group.
void applyOwnership(const std::string& path, const std::string& group, int mode);

// A listening Unix stream socket and its socket file. Owns both: the destructor closes the
// socket and removes the file, unless another process has replaced it since.
class UnixListener {
public:
    // Listens at `folder`/`pipeName` (non-blocking, close-on-exec). A stale socket file there
    // is removed first; a socket that a live server answers on, or a file that is no socket,
    // is left alone and throws SystemError, as does any failed call.
    UnixListener(const std::string& folder, const std::string& pipeName);
    ~UnixListener();
    UnixListener(UnixListener&&) noexcept = default;
    UnixListener& operator=(UnixListener&&) = delete;

    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }

private:
    Fd fd_;
    std::string path_;
    std::uint64_t device_ = 0, inode_ = 0;
};

// A listening TCP socket on 127.0.0.1 only (non-blocking, close-on-exec).
struct TcpListener {
    Fd fd;
    std::uint16_t port = 0;  // the port bound, also when 0 was asked for
};

// Listens on 127.0.0.1:`port`; port 0 takes a free one. Throws SystemError.
TcpListener listenTcp(std::uint16_t port);

// Accepts one waiting client as a non-blocking, close-on-exec socket; an empty Fd when none
// is waiting. Throws SystemError on any other failure.
Fd acceptClient(int listenFd);

}  // namespace tmserver
