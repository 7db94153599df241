// The TM server client on Windows: one connection per handle, over the named
// pipe \\.\pipe\<pipe name> for this computer and TCP for another one. The
// transports move bytes within a deadline; the protocol above them (the hello,
// one request and its reply with its identity under version 2, one reconnection)
// is the same as on Linux.
#include <ws2tcpip.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cordale.h"
#include "host/rexlink.h"
#include "platform/Settings.h"
#include "platform/WireProtocol.h"
#include "platform/win32/Win32.h"

namespace {

using platform::Deadline;

int timeLimitMs() { return platform::settingInteger("RXL_TIMEOUT_MS", 5000, 1, 3'600'000); }

enum class Exchange { ok, broken, timedOut, malformed, outOfStep, tooLong };

// A byte stream to the TM server.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Exchange sendAll(std::string_view data, Deadline deadline) = 0;
    virtual Exchange receiveExactly(char* buffer, std::size_t size, Deadline deadline) = 0;
    // Between calls the server has nothing to say: anything readable, the end
    // of the stream included, means the connection is no longer usable.
    virtual bool peerGone() = 0;
};

// ---- TCP -------------------------------------------------------------------

class Winsock {
public:
    Winsock() { ready_ = ::WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~Winsock() {
        if (ready_) ::WSACleanup();
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;
    bool ready() const { return ready_; }

private:
    WSADATA data_{};
    bool ready_ = false;
};

bool winsockReady() {
    static Winsock winsock;
    return winsock.ready();
}

class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET s) : socket_(s) {}
    Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            socket_ = std::exchange(other.socket_, INVALID_SOCKET);
        }
        return *this;
    }
    ~Socket() { reset(); }
    void reset() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    SOCKET get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

enum class Ready { yes, timedOut, failed };

// Waits until `socket` can be read (or written) or has failed, within the deadline.
Ready waitSocket(SOCKET socket, bool forWriting, Deadline deadline) {
    fd_set set, errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    FD_SET(socket, &set);
    FD_SET(socket, &errors);
    DWORD left = platform::millisecondsLeft(deadline);
    timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    int n = ::select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, &errors, &limit);
    if (n == 0) return Ready::timedOut;
    if (n < 0 || FD_ISSET(socket, &errors)) return Ready::failed;
    return Ready::yes;
}

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(Socket socket) : socket_(std::move(socket)) {}

    static std::unique_ptr<Transport> connect(const std::string& machine, Deadline deadline) {
        if (!winsockReady()) return nullptr;
        int port = platform::settingInteger("RXL_TCP_PORT", 7105, 1, 65535);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(machine.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return nullptr;
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

        for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
            Socket socket(::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
            if (!socket.valid()) continue;
            u_long nonBlocking = 1;
            if (::ioctlsocket(socket.get(), FIONBIO, &nonBlocking) != 0) continue;
            if (::connect(socket.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
                if (::WSAGetLastError() != WSAEWOULDBLOCK) continue;
                if (waitSocket(socket.get(), true, deadline) != Ready::yes) continue;
                int error = 0;
                int length = sizeof error;
                if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                 &length) != 0 ||
                    error != 0) {
                    continue;
                }
            }
            BOOL on = TRUE;
            // One small request, one small reply: do not wait to fill a segment.
            ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                         sizeof on);
            return std::make_unique<TcpTransport>(std::move(socket));
        }
        return nullptr;
    }

    Exchange sendAll(std::string_view data, Deadline deadline) override {
        while (!data.empty()) {
            int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
            int n = ::send(socket_.get(), data.data(), chunk, 0);
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return Exchange::broken;
            switch (waitSocket(socket_.get(), true, deadline)) {
            case Ready::yes: break;
            case Ready::timedOut: return Exchange::timedOut;
            case Ready::failed: return Exchange::broken;
            }
        }
        return Exchange::ok;
    }

    Exchange receiveExactly(char* buffer, std::size_t size, Deadline deadline) override {
        std::size_t done = 0;
        while (done < size) {
            int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
            int n = ::recv(socket_.get(), buffer + done, chunk, 0);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) return Exchange::broken;
            switch (waitSocket(socket_.get(), false, deadline)) {
            case Ready::yes: break;
            case Ready::timedOut: return Exchange::timedOut;
            case Ready::failed: return Exchange::broken;
            }
        }
        return Exchange::ok;
    }

    bool peerGone() override {
        return waitSocket(socket_.get(), false, std::chrono::steady_clock::now()) != Ready::timedOut;
    }

private:
    Socket socket_;
};

// ---- named pipe --------------------------------------------------------------

// The user of a process's token, copied out.
std::vector<unsigned char> tokenUser(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

PSID sidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// Anyone else who could make a pipe of this name could pose as the TM server:
// the process at the other end must run as this task's user or as the system.
bool trustedServer(HANDLE pipe, std::string& why) {
    ULONG processId = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &processId)) {
        why = "its server cannot be named: " + platform::errorText(::GetLastError());
        return false;
    }
    platform::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    HANDLE rawToken = nullptr;
    if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken)) {
        why = "the user of its server cannot be read: " + platform::errorText(::GetLastError());
        return false;
    }
    platform::Handle serverToken(rawToken);
    HANDLE rawOwn = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawOwn)) {
        why = "this task's user cannot be read: " + platform::errorText(::GetLastError());
        return false;
    }
    platform::Handle ownToken(rawOwn);
    auto server = tokenUser(serverToken.get());
    auto own = tokenUser(ownToken.get());
    if (server.empty() || own.empty()) {
        why = "the users cannot be compared: " + platform::errorText(::GetLastError());
        return false;
    }
    if (::EqualSid(sidOf(server), sidOf(own)) || ::IsWellKnownSid(sidOf(server), WinLocalSystemSid))
        return true;
    why = "its server runs as another user";
    return false;
}

class PipeTransport final : public Transport {
public:
    explicit PipeTransport(platform::Handle pipe) : pipe_(std::move(pipe)) {}

    static std::unique_ptr<Transport> connect(const std::string& pipeName, Deadline deadline,
                                              std::string& refusal) {
        std::wstring path = L"\\\\.\\pipe\\" + platform::cp1251ToWide(pipeName);
        for (;;) {
            // The server learns who we are but may not act as us.
            platform::Handle pipe(::CreateFileW(
                path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
            if (pipe) {
                std::string why;
                if (!trustedServer(pipe.get(), why)) {
                    refusal = "The TM server pipe " + pipeName + " is refused: " + why + "\n";
                    return nullptr;
                }
                return std::make_unique<PipeTransport>(std::move(pipe));
            }
            // Every instance busy: wait for one within the deadline. Not
            // there yet is normal before the TM server starts.
            if (::GetLastError() != ERROR_PIPE_BUSY) return nullptr;
            DWORD left = platform::millisecondsLeft(deadline);
            if (left == 0 || !::WaitNamedPipeW(path.c_str(), left)) return nullptr;
        }
    }

    Exchange sendAll(std::string_view data, Deadline deadline) override {
        while (!data.empty()) {
            DWORD done = 0;
            Exchange result =
                overlapped(false, const_cast<char*>(data.data()),
                           static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20)), deadline, done);
            if (result != Exchange::ok) return result;
            data.remove_prefix(done);
        }
        return Exchange::ok;
    }

    Exchange receiveExactly(char* buffer, std::size_t size, Deadline deadline) override {
        std::size_t done = 0;
        while (done < size) {
            DWORD got = 0;
            Exchange result =
                overlapped(true, buffer + done,
                           static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20)), deadline, got);
            if (result != Exchange::ok) return result;
            if (got == 0) return Exchange::broken;
            done += got;
        }
        return Exchange::ok;
    }

    bool peerGone() override {
        DWORD available = 0;
        return !::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) || available > 0;
    }

private:
    // One read or write that ends by the deadline; cancelled past it.
    Exchange overlapped(bool reading, char* data, DWORD size, Deadline deadline, DWORD& done) {
        if (!event_) event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) return Exchange::broken;
        OVERLAPPED operation{};
        operation.hEvent = event_.get();
        ::ResetEvent(event_.get());
        BOOL started = reading ? ::ReadFile(pipe_.get(), data, size, nullptr, &operation)
                               : ::WriteFile(pipe_.get(), data, size, nullptr, &operation);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) return Exchange::broken;
        bool timedOut = false;
        if (!started &&
            ::WaitForSingleObject(event_.get(), platform::millisecondsLeft(deadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe_.get(), &operation);
            timedOut = true;
        }
        // Waits for the end of a cancelled operation too: its buffer is ours.
        if (!::GetOverlappedResult(pipe_.get(), &operation, &done, TRUE)) {
            return timedOut ? Exchange::timedOut : Exchange::broken;
        }
        return Exchange::ok;
    }

    platform::Handle pipe_;
    platform::Handle event_;
};

// ---- the protocol ------------------------------------------------------------

class Connection {
public:
    Connection(bool local, std::string machine, std::string pipe, std::string client)
        : local_(local), machine_(std::move(machine)), pipe_(std::move(pipe)), client_(std::move(client)) {}

    // Whether the connection stands now; one attempt to make it when not.
    bool standing(Deadline deadline) {
        if (transport_ && !transport_->peerGone()) return true;
        transport_.reset();
        return connect(deadline);
    }

    // Sends `request` and gives the reply with opcode `expected`. A connection
    // that is gone, that breaks during the exchange or whose answer is out of
    // step is made again, once, and the request sent on the new one.
    std::optional<wire::Message> call(const wire::Message& request, char expected, Deadline deadline) {
        // Beyond what any server takes: not sent at all, and the link stays as it is.
        if (wire::bodySize(request, transport_ ? version_ : wire::kLatestVersion) > wire::kMaxBody) {
            return std::nullopt;
        }
        // Bytes waiting before a request are out of step: under version 1 only
        // this look can see them, under version 2 their identity would.
        if (transport_ && transport_->peerGone()) transport_.reset();
        bool wasUp = transport_ != nullptr;
        if (!wasUp && !connect(deadline)) return std::nullopt;
        wire::Message reply;
        Exchange result = exchange(request, expected, deadline, reply);
        if ((result == Exchange::broken || result == Exchange::outOfStep) && wasUp && connect(deadline)) {
            result = exchange(request, expected, deadline, reply);
        }
        if (result == Exchange::tooLong) return std::nullopt;
        if (result == Exchange::ok) return reply;
        // After a time-out or an answer out of step the stream cannot be trusted.
        transport_.reset();
        return std::nullopt;
    }

private:
    bool connect(Deadline deadline) {
        std::string refusal;
        transport_ = local_ ? PipeTransport::connect(pipe_, deadline, refusal)
                            : TcpTransport::connect(machine_, deadline);
        if (!refusal.empty() && !refusalReported_) {
            refusalReported_ = true;
            e_printf("%s", refusal.c_str());
        }
        if (!transport_) return false;
        version_ = 1;
        lastIdentity_ = 0;
        wire::Message hello;
        hello.opcode = wire::kHello;
        hello.text = wire::helloText(client_, wire::kLatestVersion);
        wire::Message reply;
        Exchange result = exchange(hello, wire::kHelloReply, deadline, reply);
        std::optional<std::uint16_t> agreed =
            result == Exchange::ok ? wire::agreedVersion(reply) : std::nullopt;
        if (result != Exchange::ok || reply.result != 1 || !agreed || *agreed < 1 ||
            *agreed > wire::kLatestVersion) {
            transport_.reset();
            return false;
        }
        version_ = *agreed;
        return true;
    }

    Exchange exchange(const wire::Message& request, char expected, Deadline deadline, wire::Message& reply) {
        wire::Message numbered = request;
        if (request.opcode != wire::kHello) numbered.identity = ++lastIdentity_;
        std::string frame = wire::encode(numbered, version_);
        if (frame.size() - 4 > wire::kMaxBody) return Exchange::tooLong;
        if (Exchange sent = transport_->sendAll(frame, deadline); sent != Exchange::ok) return sent;
        unsigned char prefix[4];
        if (Exchange got = transport_->receiveExactly(reinterpret_cast<char*>(prefix), 4, deadline);
            got != Exchange::ok) {
            return got;
        }
        std::uint32_t length = wire::decodeLength(prefix);
        if (length == 0 || length > wire::kMaxBody) return Exchange::malformed;
        std::string body(length, '\0');
        if (Exchange got = transport_->receiveExactly(body.data(), body.size(), deadline);
            got != Exchange::ok) {
            return got;
        }
        // The hello's reply is read before any version is agreed.
        const int version = request.opcode == wire::kHello ? 1 : version_;
        auto decoded = wire::decodeBody(body, version);
        if (!decoded) return Exchange::malformed;
        // An old answer also comes with the wrong opcode, often: the identity first.
        if (version >= 2 && decoded->identity != numbered.identity) return Exchange::outOfStep;
        if (decoded->opcode != expected) return Exchange::malformed;
        reply = std::move(*decoded);
        return Exchange::ok;
    }

    bool local_;
    std::string machine_, pipe_, client_;
    std::unique_ptr<Transport> transport_;
    int version_ = 1;                 // the version agreed on transport_
    std::uint32_t lastIdentity_ = 0;  // of the last request sent on transport_
    bool refusalReported_ = false;
};

std::mutex connectionsLock;
std::map<RxlHandle, std::unique_ptr<Connection>> connections;  // guarded by connectionsLock
RxlHandle lastHandle = 0;                                      // guarded by connectionsLock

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
    // The system reads '/' and '\' in a pipe's path as folder separators, and
    // ".." between them as a step out of the pipes: a pipe name holds neither.
    if (!machineName || !*machineName || !pipeName || !*pipeName || std::strpbrk(pipeName, "/\\")) return 0;
    Deadline deadline = platform::deadlineAfter(timeLimitMs());
    bool local = std::strcmp(machineName, ".") == 0;
    auto connection =
        std::make_unique<Connection>(local, machineName, pipeName, clientName ? clientName : "");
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
    const wire::Message request = wire::evaluateRequest(expression);
    std::lock_guard guard(connectionsLock);
    Connection* connection = find(handle);
    if (!connection) return 0;
    auto reply = connection->call(request, wire::kEvaluateReply, deadline);
    if (!reply) return 0;
    wire::copyValue(reply->text, buffer, capacity);
    return reply->result;
}

std::int16_t rxlSetStatus(RxlHandle handle, std::int16_t address1, std::int16_t address2,
                          std::int16_t address3, std::int32_t value, const char* text, int flag) {
    return write(handle, wire::statusRequest(address1, address2, address3, value, text, flag),
                 wire::kStatusReply);
}

std::int16_t rxlSetAnalog(RxlHandle handle, std::int16_t address1, std::int16_t address2,
                          std::int16_t address3, float value, const char* text) {
    return write(handle, wire::analogRequest(address1, address2, address3, value, text), wire::kAnalogReply);
}

void rxlDisconnect(RxlHandle handle) {
    std::lock_guard guard(connectionsLock);
    connections.erase(handle);
}

}  // extern "C"
