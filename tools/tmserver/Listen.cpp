/*
 * Prepares the places where the server listens, a Unix socket in a folder and a TCP port on the
 * loopback address, and accepts clients from them. The folder has to exist before a UnixListener
 * is built in it. Listening and accepted sockets are non-blocking, so the caller must expect an
 * empty Fd from acceptClient. Setup failures are thrown.
 */
#include "tools/tmserver/Listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grp.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/PipeFolder.h"

namespace tmserver {
namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well, hence >=. With the 108 bytes that Linux gives
    // sun_path, the longest path is 107.
    if (path.size() >= sizeof address.sun_path) {
        throw SystemError(path + ": socket path too long (at most " +
                          std::to_string(sizeof address.sun_path - 1) + " bytes)");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// True when a server accepts connections on the socket file at `path`.
bool answers(const sockaddr_un& address) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    // A socket file left behind by a process that has ended refuses the connection, which tells it
    // from one in use.
    return retryOnInterrupt([&] {
               return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
           }) == 0;
}

}  // namespace

void makeFolder(const std::string& folder) {
    // Parents first, one component at a time, so that a fresh test folder needs no setup.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        // For "/run/a/b" the parts are "/run", "/run/a" and "/run/a/b"; the search starts at 1 to
        // pass over the leading slash.
        std::string part = folder.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), platform::kPipeFolderMode) != 0 && errno != EEXIST)
            throw systemError(part);
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    // mkdir also reports EEXIST for a plain file, so the type is checked here. stat follows links,
    // so a link to a folder is accepted.
    if (::stat(folder.c_str(), &info) != 0) throw systemError(folder);
    if (!S_ISDIR(info.st_mode)) throw SystemError(folder + ": not a folder");
}

// An empty group or a negative mode leaves that property as it is. A group made up wholly of
// digits is used as the id without a lookup; any other text is looked up by name.
void applyOwnership(const std::string& path, const std::string& group, int mode) {
    if (!group.empty()) {
        gid_t gid = 0;
        auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), gid);
        if (error != std::errc() || end != group.data() + group.size()) {
            struct group* found = nullptr;
            struct group entry {};
            std::vector<char> buffer(16384);
            if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
                throw SystemError(group + ": no such group");
            }
            gid = found->gr_gid;
        }
        if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) throw systemError(path);
    }
    // The mode comes after the group because chown can clear the set-id bits.
    if (mode >= 0 && ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw systemError(path);
}

UnixListener::UnixListener(const std::string& folder, const std::string& pipeName)
    : path_(folder + "/" + pipeName) {
    sockaddr_un address = unixAddress(path_);
    struct stat info {};
    // lstat looks at the name itself, so a link is refused as not being a socket. An existing
    // socket file must be removed, since bind fails on a name that exists.
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) throw SystemError(path_ + ": exists and is not a socket");
        if (answers(address)) throw SystemError(path_ + ": another server listens there");
        if (::unlink(path_.c_str()) != 0) throw systemError(path_);
    }
    fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) throw systemError("socket");
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw systemError(path_);
    }
    // The device and inode identify the file just bound, and the destructor compares them before
    // it removes anything.
    if (::lstat(path_.c_str(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
    if (::listen(fd_.get(), SOMAXCONN) != 0) {
        // unlink may overwrite errno, so the code is saved first. The file is removed here because
        // the destructor does not run when a constructor throws.
        int code = errno;
        ::unlink(path_.c_str());
        throw systemError(path_, code);
    }
}

UnixListener::~UnixListener() {
    if (path_.empty() || !fd_) return;  // moved from
    // Remove only our own file: a second server may have taken the name meanwhile.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

TcpListener listenTcp(std::uint16_t port) {
    TcpListener listener;
    listener.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.fd) throw systemError("socket");
    int on = 1;
    ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from outside
    if (::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw systemError("127.0.0.1:" + std::to_string(port));
    }
    if (::listen(listener.fd.get(), SOMAXCONN) != 0) throw systemError("listen");
    // With port 0 the system picks a free port, so the real number is read back from the socket.
    socklen_t size = sizeof address;
    if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw systemError("getsockname");
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

Fd acceptClient(int listenFd) {
    int fd =
        retryOnInterrupt([&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (fd >= 0) return Fd(fd);
    // No waiting client, or one that left before it was accepted, is normal and gives an empty Fd.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return Fd();
    throw systemError("accept");
}

}  // namespace tmserver
