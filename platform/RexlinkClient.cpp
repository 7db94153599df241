// The TM server client: one connection per handle, over a Unix stream socket
// for this computer and TCP for another one, speaking wire protocol 1.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/cordale.h"
#include "host/rexlink.h"
#include "platform/Fd.h"
#include "platform/ServiceStatus.h"
#include "platform/Settings.h"
#include "platform/WireProtocol.h"

namespace {

using platform::Deadline;
using platform::Fd;
using platform::PollResult;

int timeLimitMs() { return platform::settingInteger("RXL_TIMEOUT_MS", 5000, 1, 3'600'000); }

// The folder of the local pipes, opened so that the checks below and the
// connect see the same folder.
Fd openPipeFolder(std::string& folder, std::string& why) {
    if (auto configured = platform::settingText("RXL_PIPE_DIR")) folder = *configured;
    else if (auto runtime = platform::settingText("XDG_RUNTIME_DIR")) folder = *runtime + "/rexlink";
    else folder = "/tmp/rexlink-" + std::to_string(::geteuid());

    Fd descriptor(platform::retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!descriptor) {
        // Not there yet is normal before the TM server starts: no reason given.
        if (errno != ENOENT) why = platform::errorText(errno);
        return {};
    }
    struct stat st {};
    if (::fstat(descriptor.get(), &st) != 0) {
        why = platform::errorText(errno);
        return {};
    }
    // Anyone else who could put a socket here could pose as the TM server.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        why = "it belongs to another user";
        return {};
    }
    if (st.st_mode & S_IWOTH) {
        why = "others may write to it";
        return {};
    }
    return descriptor;
}

Fd connectLocal(const std::string& pipe, std::string& refusal) {
    std::string folder, why;
    Fd folderDescriptor = openPipeFolder(folder, why);
    if (!folderDescriptor) {
        if (!why.empty()) refusal = "The TM server pipe folder " + folder + " is refused: " + why + "\n";
        return {};
    }
    // Through the opened folder, so that the folder checked is the one used.
    std::string path = "/proc/self/fd/" + std::to_string(folderDescriptor.get()) + "/" + pipe;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        path = folder + "/" + pipe;
        if (path.size() >= sizeof address.sun_path) return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return {};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return socket;
}

Fd connectTcp(const std::string& machine, Deadline deadline) {
    int port = platform::settingInteger("RXL_TCP_PORT", 7105, 1, 65535);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(machine.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
        Fd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!socket) continue;
        if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            if (platform::pollUntil(socket.get(), POLLOUT, deadline) != PollResult::ready) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
        }
        int on = 1;
        // One small request, one small reply: do not wait to fill a segment.
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return socket;
    }
    return {};
}

enum class Exchange { ok, broken, timedOut, malformed };

Exchange sendAll(int socket, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        ssize_t n = platform::retryOnInterrupt(
            [&] { return ::send(socket, data.data(), data.size(), MSG_NOSIGNAL); });
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno != EAGAIN) return Exchange::broken;
        switch (platform::pollUntil(socket, POLLOUT, deadline)) {
        case PollResult::ready: break;
        case PollResult::timedOut: return Exchange::timedOut;
        case PollResult::failed: return Exchange::broken;
        }
    }
    return Exchange::ok;
}

Exchange receiveExactly(int socket, char* buffer, std::size_t size, Deadline deadline) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = platform::retryOnInterrupt(
            [&] { return ::recv(socket, buffer + done, size - done, 0); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || errno != EAGAIN) return Exchange::broken;
        switch (platform::pollUntil(socket, POLLIN, deadline)) {
        case PollResult::ready: break;
        case PollResult::timedOut: return Exchange::timedOut;
        case PollResult::failed: return Exchange::broken;
        }
    }
    return Exchange::ok;
}

class Connection {
public:
    Connection(bool local, std::string machine, std::string pipe, std::string client)
        : local_(local), machine_(std::move(machine)), pipe_(std::move(pipe)), client_(std::move(client)) {}

    // Whether the connection stands now; one attempt to make it when not.
    bool standing(Deadline deadline) {
        if (socket_ && !peerGone()) return true;
        socket_.reset();
        return connect(deadline);
    }

    // Sends `request` and gives the reply with opcode `expected`. A connection
    // that is gone, or that breaks during the exchange, is made again once.
    std::optional<wire::Message> call(const wire::Message& request, char expected, Deadline deadline) {
        if (socket_ && peerGone()) socket_.reset();
        bool wasUp = socket_.valid();
        if (!wasUp && !connect(deadline)) {
            platform::noteTelemetryCall(false, "no connection to the TM server");
            return std::nullopt;
        }
        wire::Message reply;
        std::string frame = wire::encode(request);
        Exchange result = exchange(frame, expected, deadline, reply);
        if (result == Exchange::broken && wasUp && connect(deadline)) {
            result = exchange(frame, expected, deadline, reply);
        }
        platform::noteTelemetryCall(result == Exchange::ok, result == Exchange::timedOut ? "no answer in time"
                                                            : result == Exchange::broken
                                                                ? "the connection broke"
                                                                : "an answer out of step");
        if (result == Exchange::ok) return reply;
        // After a time-out or a reply out of step the stream cannot be trusted.
        socket_.reset();
        return std::nullopt;
    }

private:
    bool connect(Deadline deadline) {
        std::string refusal;
        socket_ = local_ ? connectLocal(pipe_, refusal) : connectTcp(machine_, deadline);
        if (!refusal.empty() && !refusalReported_) {
            refusalReported_ = true;
            e_printf("%s", refusal.c_str());
        }
        if (!socket_) return false;
        wire::Message hello;
        hello.opcode = wire::kHello;
        hello.text = client_;
        wire::Message reply;
        if (exchange(wire::encode(hello), wire::kHelloReply, deadline, reply) != Exchange::ok ||
            reply.result != 1) {
            socket_.reset();
            return false;
        }
        return true;
    }

    // Between calls the server has nothing to say: anything readable, the end
    // of the stream included, means the connection is no longer usable.
    bool peerGone() {
        pollfd p{socket_.get(), POLLIN | POLLRDHUP, 0};
        int n = platform::retryOnInterrupt([&] { return ::poll(&p, 1, 0); });
        return n != 0;
    }

    Exchange exchange(std::string_view frame, char expected, Deadline deadline, wire::Message& reply) {
        if (Exchange sent = sendAll(socket_.get(), frame, deadline); sent != Exchange::ok) return sent;
        unsigned char prefix[4];
        if (Exchange got = receiveExactly(socket_.get(), reinterpret_cast<char*>(prefix), 4, deadline);
            got != Exchange::ok) {
            return got;
        }
        std::uint32_t length = wire::decodeLength(prefix);
        if (length == 0 || length > wire::kMaxBody) return Exchange::malformed;
        std::string body(length, '\0');
        if (Exchange got = receiveExactly(socket_.get(), body.data(), body.size(), deadline);
            got != Exchange::ok) {
            return got;
        }
        auto decoded = wire::decodeBody(body);
        if (!decoded || decoded->opcode != expected) return Exchange::malformed;
        reply = std::move(*decoded);
        return Exchange::ok;
    }

    bool local_;
    std::string machine_, pipe_, client_;
    Fd socket_;
    bool refusalReported_ = false;
};

std::mutex connectionsLock;
std::map<RxlHandle, std::unique_ptr<Connection>> connections;  // guarded by connectionsLock
RxlHandle lastHandle = 0;                                        // guarded by connectionsLock

Connection* find(RxlHandle handle) {
    auto it = connections.find(handle);
    return it == connections.end() ? nullptr : it->second.get();
}

// The result of a write call: the server's own, or 0 when there was no reply.
std::int16_t write(RxlHandle handle, const wire::Message& request, char expected) {
    Deadline deadline = platform::deadlineAfter(timeLimitMs());
    std::lock_guard guard(connectionsLock);
    Connection* connection = find(handle);
    if (!connection) return 0;
    auto reply = connection->call(request, expected, deadline);
    return reply ? reply->result : 0;
}

}  // namespace

extern "C" {

RxlHandle rxlConnect(const char* machineName, const char* pipeName, const char* clientName, int, int) {
    if (!machineName || !*machineName || !pipeName || !*pipeName || std::strchr(pipeName, '/')) return 0;
    Deadline deadline = platform::deadlineAfter(timeLimitMs());
    bool local = std::strcmp(machineName, ".") == 0;
    auto connection = std::make_unique<Connection>(local, machineName, pipeName, clientName ? clientName : "");
    // The server may not be there yet: the handle is good all the same.
    connection->standing(deadline);

    std::lock_guard guard(connectionsLock);
    do {
        ++lastHandle;
    } while (lastHandle == 0 || connections.count(lastHandle));
    connections.emplace(lastHandle, std::move(connection));
    return lastHandle;
}

int rxlIsConnected(RxlHandle handle) {
    Deadline deadline = platform::deadlineAfter(timeLimitMs());
    std::lock_guard guard(connectionsLock);
    Connection* connection = find(handle);
    return connection && connection->standing(deadline) ? 1 : 0;
}

std::int16_t rxlEvaluateExpression(RxlHandle handle, const char* expression, char* buffer, int capacity) {
    Deadline deadline = platform::deadlineAfter(timeLimitMs());
    wire::Message request;
    request.opcode = wire::kEvaluate;
    request.text = expression ? expression : "";
    std::lock_guard guard(connectionsLock);
    Connection* connection = find(handle);
    if (!connection) return 0;
    auto reply = connection->call(request, wire::kEvaluateReply, deadline);
    if (!reply) return 0;
    if (buffer && capacity > 0) {
        std::size_t room = static_cast<std::size_t>(capacity);
        std::size_t n = std::min(reply->text.size(), room);
        std::memcpy(buffer, reply->text.data(), n);
        // Within the capacity only: the caller terminates a text that fills it.
        if (n < room) buffer[n] = '\0';
    }
    return reply->result;
}

std::int16_t rxlSetStatus(RxlHandle handle, std::int16_t address1, std::int16_t address2,
                          std::int16_t address3, std::int32_t value, const char* text, int flag) {
    wire::Message request;
    request.opcode = wire::kStatus;
    request.address1 = address1;
    request.address2 = address2;
    request.address3 = address3;
    request.status = value;
    request.flag = flag;
    request.text = text ? text : "";
    return write(handle, request, wire::kStatusReply);
}

std::int16_t rxlSetAnalog(RxlHandle handle, std::int16_t address1, std::int16_t address2,
                          std::int16_t address3, float value, const char* text) {
    wire::Message request;
    request.opcode = wire::kAnalog;
    request.address1 = address1;
    request.address2 = address2;
    request.address3 = address3;
    request.analog = value;
    request.text = text ? text : "";
    return write(handle, request, wire::kAnalogReply);
}

void rxlDisconnect(RxlHandle handle) {
    std::lock_guard guard(connectionsLock);
    connections.erase(handle);
}

}  // extern "C"
