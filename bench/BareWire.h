// The TM server wire protocol in the fewest lines, for the bare loop and the
// bench peer; version 2 adds a u32 request identity after the opcode. Written
// apart from the project's own client and server on purpose: what these
// programs measure must not be the project's code. A frame is a u32 body
// length and the body, the body's first byte the opcode; every integer and
// the float are little-endian.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace barewire {

// One owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

template <typename T>
void put(std::string& out, T value) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);  // the hosts we run on are little-endian
    out.append(reinterpret_cast<const char*>(bytes), sizeof value);
}

template <typename T>
T get(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Starts a frame in `out` (cleared): the length is filled in by `finish`.
inline void begin(std::string& out, char opcode) {
    out.assign(4, '\0');
    out.push_back(opcode);
}

inline void finish(std::string& out) {
    const auto length = static_cast<std::uint32_t>(out.size() - 4);
    std::memcpy(out.data(), &length, 4);
}

// The socket of a local pipe: the folder is the one the TM server uses.
inline std::string pipePath(const std::string& pipe) {
    std::string folder;
    if (const char* configured = std::getenv("RXL_PIPE_DIR"); configured && *configured)
        folder = configured;
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        folder = std::string(runtime) + "/rexlink";
    else
        folder = "/tmp/rexlink-" + std::to_string(::geteuid());
    return folder + "/" + pipe;
}

inline bool address(const std::string& path, sockaddr_un& out) {
    out = {};
    out.sun_family = AF_UNIX;
    if (path.size() >= sizeof out.sun_path) return false;
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return true;
}

inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace barewire
