// The TM server client: one connection per handle, over a Unix stream socket
// for this computer and TCP for another one, speaking wire protocol 2 with a
// server that agrees to it in the hello and protocol 1 with any other.
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cordale.h"
#include "host/rexlink.h"
#include "platform/Explanations.h"
#include "platform/Fd.h"
#include "platform/PipeFolder.h"
#include "platform/ServiceStatus.h"
#include "platform/Settings.h"
#include "platform/WireProtocol.h"

namespace {

using platform::Deadline;
using platform::Fd;
using platform::PollResult;

// Read anew for each client call. The deadline made from it is handed down, so connecting, the
// hello, the request and a repeated attempt draw on the same time and do not each get their own.
int timeLimitMs() { return platform::settingInteger("RXL_TIMEOUT_MS", 5000, 1, 3'600'000); }

// Why the last attempt to reach the server failed, kept so that the operator
// is told once for each state and not on every attempt.
struct Failure {
    enum Kind {
        none,
        folderRefused,    // place, why
        noSocket,         // place
        nobodyListens,    // place
        folderForbidden,  // place (the folder), user, owner, group, mode
        socketForbidden,  // place, user, owner, group, mode
        helloRefused,     // place, client
        noAnswer,         // place; milliseconds
        unusableAnswer,   // place
        unreachable,      // place, why
        procUnreadable,   // why
    };
    Kind kind = none;
    std::vector<std::string> words;
    int milliseconds = 0;

    bool operator==(const Failure&) const = default;
};

std::string userName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
    return std::to_string(gid);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

Failure forbidden(Failure::Kind kind, const std::string& place, const struct stat& st) {
    return Failure{
        kind,
        {place, userName(::geteuid()), userName(st.st_uid), groupName(st.st_gid), modeText(st.st_mode)}};
}

// The folder of the local pipes, opened so that the checks below and the
// connect see the same folder.
Fd openPipeFolder(std::string& folder, struct stat& st, std::string& why) {
    folder = platform::pipeFolderPath();

    Fd descriptor(
        platform::retryOnInterrupt([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!descriptor) {
        // A folder not there yet is a socket not there yet: no reason of its own.
        if (errno != ENOENT) why = platform::errorText(errno);
        return {};
    }
    if (::fstat(descriptor.get(), &st) != 0) {
        why = platform::errorText(errno);
        return {};
    }
    switch (platform::judgePipeFolder(st.st_uid, st.st_mode)) {
    case platform::PipeFolderVerdict::trusted: return descriptor;
    case platform::PipeFolderVerdict::otherOwner: why = "it belongs to another user"; break;
    case platform::PipeFolderVerdict::othersWrite: why = "others may write to it"; break;
    }
    return {};
}

Fd connectLocal(const std::string& pipe, std::string& place, Failure& failure) {
    std::string folder, why;
    struct stat folderStat {};
    Fd folderDescriptor = openPipeFolder(folder, folderStat, why);
    place = folder + "/" + pipe;
    if (!folderDescriptor) {
        failure = why.empty() ? Failure{Failure::noSocket, {place}}
                              : Failure{Failure::folderRefused, {folder, why}};
        return {};
    }
    // Through the opened folder, so that the folder checked is the one used.
    std::string path = "/proc/self/fd/" + std::to_string(folderDescriptor.get()) + "/" + pipe;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        path = place;
        if (path.size() >= sizeof address.sun_path) {
            failure = Failure{Failure::unreachable, {place, platform::errorText(ENAMETOOLONG)}};
            return {};
        }
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        failure = Failure{Failure::unreachable, {place, platform::errorText(errno)}};
        return {};
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return socket;
    int code = errno;
    if (path.compare(0, 14, "/proc/self/fd/") == 0 && ::access("/proc/self/fd", X_OK) != 0) {
        failure = Failure{Failure::procUnreadable, {platform::errorText(errno)}};
        return {};
    }
    struct stat socketStat {};
    switch (code) {
    case ENOENT: failure = Failure{Failure::noSocket, {place}}; break;
    case ECONNREFUSED: failure = Failure{Failure::nobodyListens, {place}}; break;
    case EACCES:
    case EPERM:
        // The folder's search right or the socket's write right: whichever the
        // socket's own status cannot be read past is the one missing.
        if (::fstatat(folderDescriptor.get(), pipe.c_str(), &socketStat, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = forbidden(Failure::folderForbidden, folder, folderStat);
        } else {
            failure = forbidden(Failure::socketForbidden, place, socketStat);
        }
        break;
    default: failure = Failure{Failure::unreachable, {place, platform::errorText(code)}}; break;
    }
    return {};
}

Fd connectTcp(const std::string& machine, Deadline deadline, std::string& place, Failure& failure) {
    int port = platform::settingInteger("RXL_TCP_PORT", 7105, 1, 65535);
    place = machine + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int code = ::getaddrinfo(machine.c_str(), std::to_string(port).c_str(), &hints, &found); code != 0) {
        failure = Failure{Failure::unreachable, {place, ::gai_strerror(code)}};
        return {};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    failure = Failure{Failure::unreachable, {place, platform::errorText(ECONNREFUSED)}};
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
        Fd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!socket) continue;
        if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                failure = Failure{Failure::unreachable, {place, platform::errorText(errno)}};
                continue;
            }
            PollResult waited = platform::pollUntil(socket.get(), POLLOUT, deadline);
            if (waited == PollResult::timedOut) {
                failure = Failure{Failure::noAnswer, {place}, timeLimitMs()};
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (waited != PollResult::ready ||
                ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                failure =
                    Failure{Failure::unreachable, {place, platform::errorText(error != 0 ? error : errno)}};
                continue;
            }
        }
        int on = 1;
        // One small request, one small reply: do not wait to fill a segment.
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return socket;
    }
    return {};
}

// The explanation line of a failure, on the error channel.
void explainFailure(const Failure& f) {
    const std::vector<std::string>& w = f.words;
    switch (f.kind) {
    case Failure::none: break;
    case Failure::folderRefused:
        platform::explain("The TM server pipe folder %s is refused: %s", w[0].c_str(), w[1].c_str());
        break;
    case Failure::noSocket: platform::explain("There is no TM server socket at %s", w[0].c_str()); break;
    case Failure::nobodyListens:
        platform::explain("No TM server listens on the socket %s", w[0].c_str());
        break;
    case Failure::folderForbidden:
        platform::explain(
            "User %s may not enter the TM server pipe folder %s, which belongs to %s:%s with mode %s",
            w[1].c_str(), w[0].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str());
        break;
    case Failure::socketForbidden:
        platform::explain("User %s may not open the TM server socket %s, which belongs to %s:%s with mode %s",
                          w[1].c_str(), w[0].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str());
        break;
    case Failure::helloRefused:
        platform::explain("The TM server at %s refused the hello of client %s", w[0].c_str(), w[1].c_str());
        break;
    case Failure::noAnswer:
        platform::explain("The TM server at %s gave no answer within %d ms", w[0].c_str(), f.milliseconds);
        break;
    case Failure::unusableAnswer:
        platform::explain("The TM server at %s answered the hello out of the wire protocol", w[0].c_str());
        break;
    case Failure::unreachable:
        platform::explain("The TM server at %s cannot be reached: %s", w[0].c_str(), w[1].c_str());
        break;
    case Failure::procUnreadable:
        platform::explain("The TM server's socket is reached through /proc/self/fd, which cannot be read: %s",
                          w[0].c_str());
        break;
    }
}

enum class Exchange { ok, broken, timedOut, malformed, outOfStep, tooLong };

// One send for the whole frame, as long as the socket takes it at once.
Exchange sendAll(int socket, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        ssize_t n = platform::retryOnInterrupt(
            [&] { return ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Exchange::broken;
        switch (platform::pollUntil(socket, POLLOUT, deadline)) {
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
        // Judged from the socket alone; the server is not asked anything.
        if (socket_ && !peerGone()) return true;
        socket_.reset();
        return connect(deadline);
    }

    // Says why the server could not be reached, unless that was said last.
    void explain() {
        if (failure_.kind == Failure::none || failure_ == explained_) return;
        explained_ = failure_;
        explainFailure(failure_);
    }

    // Sends `request` and gives the reply with opcode `expected`. A connection
    // that is gone, that breaks during the exchange or whose answer is out of
    // step is made again, once, and the request sent on the new one. The time
    // limit runs from `began`, so that a wait for the client's lock counts; it
    // is the one read when the standing connection was made, or read now for
    // a call that has to make one, so that a call costs no look into the
    // environment.
    std::optional<wire::Message> call(const wire::Message& request, char expected, Deadline began) {
        const Deadline deadline = began + std::chrono::milliseconds(socket_ ? limitMs_ : timeLimitMs());
        // Beyond what any server takes: not sent at all, and the link stays as it is.
        if (wire::bodySize(request, socket_ ? version_ : wire::kLatestVersion) > wire::kMaxBody)
            return std::nullopt;
        // Between calls a server has nothing to say. Under version 2 anything
        // it said anyway carries an old identity and is caught as out of step
        // when the answer is read, so only version 1 needs the look first.
        if (socket_ && version_ < 2 && peerGone()) socket_.reset();
        bool wasUp = socket_.valid();
        if (!wasUp && !connect(deadline)) {
            platform::noteTelemetryCall(false, "no connection to the TM server");
            return std::nullopt;
        }
        wire::Message reply;
        Exchange result = exchange(request, expected, deadline, reply);
        if ((result == Exchange::broken || result == Exchange::outOfStep) && wasUp && connect(deadline)) {
            result = exchange(request, expected, deadline, reply);
        }
        if (result == Exchange::tooLong) return std::nullopt;
        platform::noteTelemetryCall(result == Exchange::ok, result == Exchange::timedOut ? "no answer in time"
                                                            : result == Exchange::broken
                                                                ? "the connection broke"
                                                                : "an answer out of step");
        // After a time-out or an answer out of step the stream cannot be trusted;
        // bytes that came after a good answer are out of step as well.
        if (result != Exchange::ok || surplus_) socket_.reset();
        if (result == Exchange::ok) return reply;
        return std::nullopt;
    }

private:
    bool connect(Deadline deadline) {
        socket_.reset();
        version_ = 1;
        lastIdentity_ = 0;
        receiveLimitMs_ = -1;
        limitMs_ = timeLimitMs();
        socket_ =
            local_ ? connectLocal(pipe_, place_, failure_) : connectTcp(machine_, deadline, place_, failure_);
        if (!socket_) return false;
        // Blocking from here on, so that a receive waits for its answer by
        // itself (bounded by SO_RCVTIMEO); sends never block (MSG_DONTWAIT).
        ::fcntl(socket_.get(), F_SETFL, 0);
        wire::Message hello;
        hello.opcode = wire::kHello;
        hello.text = wire::helloText(client_, wire::kLatestVersion);
        wire::Message reply;
        Exchange result = exchange(hello, wire::kHelloReply, deadline, reply);
        std::optional<std::uint16_t> agreed =
            result == Exchange::ok ? wire::agreedVersion(reply) : std::nullopt;
        if (result == Exchange::ok && reply.result == 1 && agreed && *agreed >= 1 &&
            *agreed <= wire::kLatestVersion && !surplus_) {
            version_ = *agreed;
            failure_ = Failure{};
            explained_ = Failure{};
            return true;
        }
        if (result == Exchange::timedOut)
            failure_ = Failure{Failure::noAnswer, {place_}, timeLimitMs()};
        else if (result == Exchange::ok && reply.result != 1)
            failure_ = Failure{Failure::helloRefused, {place_, client_}};
        else if (result == Exchange::broken)
            failure_ = Failure{Failure::unreachable, {place_, platform::errorText(ECONNRESET)}};
        else
            failure_ = Failure{Failure::unusableAnswer, {place_}};
        socket_.reset();
        return false;
    }

    // Anything readable, the end of the stream included, means the connection
    // is no longer usable.
    bool peerGone() {
        pollfd p{socket_.get(), POLLIN | POLLRDHUP, 0};
        int n = platform::retryOnInterrupt([&] { return ::poll(&p, 1, 0); });
        // A failed poll (-1) counts as gone too, which costs no more than a new connection.
        return n != 0;
    }

    Exchange exchange(const wire::Message& request, char expected, Deadline deadline, wire::Message& reply) {
        surplus_ = false;
        wire::Message numbered = request;
        if (request.opcode != wire::kHello) numbered.identity = ++lastIdentity_;
        wire::encodeInto(frame_, numbered, version_);
        if (frame_.size() - 4 > wire::kMaxBody) return Exchange::tooLong;
        if (Exchange sent = sendAll(socket_.get(), frame_, deadline); sent != Exchange::ok) return sent;

        std::string body;
        if (Exchange got = receiveFrame(deadline, body); got != Exchange::ok) return got;
        // The hello's reply is read before any version is agreed.
        int version = request.opcode == wire::kHello ? 1 : version_;
        auto decoded = wire::decodeBody(body, version);
        if (!decoded) return Exchange::malformed;
        // An old answer also comes with the wrong opcode, often: the identity first.
        if (version >= 2 && decoded->identity != numbered.identity) return Exchange::outOfStep;
        // Without identities, a second answer behind this one means that this
        // one may be an old one.
        if (version < 2 && surplus_) return Exchange::outOfStep;
        if (decoded->opcode != expected) return Exchange::malformed;
        reply = std::move(*decoded);
        return Exchange::ok;
    }

    // Reads one whole frame's body: in one receive when it is all there, the
    // receive waiting by itself; more receives only for a frame that comes in
    // parts or one larger than the inbox.
    Exchange receiveFrame(Deadline deadline, std::string& body) {
        std::size_t have = 0;
        while (have < 4) {
            std::size_t n = 0;
            if (Exchange got = receiveSome(inbox_.data() + have, inbox_.size() - have, deadline, n);
                got != Exchange::ok) {
                return got;
            }
            have += n;
        }
        std::uint32_t length = wire::decodeLength(reinterpret_cast<const unsigned char*>(inbox_.data()));
        if (length == 0 || length > wire::kMaxBody) return Exchange::malformed;
        std::size_t whole = 4 + std::size_t{length};
        if (have >= whole) {
            body.assign(inbox_.data() + 4, length);
            surplus_ = have > whole;
            return Exchange::ok;
        }
        body.resize(length);
        std::memcpy(body.data(), inbox_.data() + 4, have - 4);
        for (std::size_t done = have - 4; done < length;) {
            std::size_t n = 0;
            if (Exchange got = receiveSome(body.data() + done, length - done, deadline, n);
                got != Exchange::ok) {
                return got;
            }
            done += n;
        }
        return Exchange::ok;
    }

    // Receives at least one byte into `buffer` by the deadline.
    Exchange receiveSome(char* buffer, std::size_t size, Deadline deadline, std::size_t& received) {
        int left = platform::millisecondsLeft(deadline);
        if (left == 0) return Exchange::timedOut;
        if (left != receiveLimitMs_) {
            timeval limit{left / 1000, (left % 1000) * 1000};
            if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
                receiveLimitMs_ = left;
            }
        }
        if (left == receiveLimitMs_) {
            ssize_t n = ::recv(socket_.get(), buffer, size, 0);
            if (n > 0) {
                received = static_cast<std::size_t>(n);
                return Exchange::ok;
            }
            if (n == 0) return Exchange::broken;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Exchange::broken;
            // The limit passed, or a signal came: the rest of the wait by poll.
        }
        for (;;) {
            ssize_t n =
                platform::retryOnInterrupt([&] { return ::recv(socket_.get(), buffer, size, MSG_DONTWAIT); });
            if (n > 0) {
                received = static_cast<std::size_t>(n);
                return Exchange::ok;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Exchange::broken;
            switch (platform::pollUntil(socket_.get(), POLLIN, deadline)) {
            case PollResult::ready: break;
            case PollResult::timedOut: return Exchange::timedOut;
            case PollResult::failed: return Exchange::broken;
            }
        }
    }

    bool local_;
    std::string machine_, pipe_, client_;
    std::string place_;  // the socket's path or host:port, for explanations
    Fd socket_;
    int version_ = 1;                 // the version agreed on socket_
    std::uint32_t lastIdentity_ = 0;  // of the last request sent on socket_
    int receiveLimitMs_ = -1;         // SO_RCVTIMEO of socket_, -1 when unset
    int limitMs_ = 0;                 // the time limit of a call on socket_
    bool surplus_ = false;            // bytes came after the last answer read
    Failure failure_;                 // why the last attempt to connect failed
    Failure explained_;               // the failure last explained
    std::array<char, 16384> inbox_{};
    std::string frame_;  // the request being sent, its storage kept from call to call
};

std::mutex connectionsLock;
std::map<RxlHandle, std::unique_ptr<Connection>> connections;  // guarded by connectionsLock
RxlHandle lastHandle = 0;                                      // guarded by connectionsLock

// The caller must hold connectionsLock, and go on holding it as long as it uses the pointer.
Connection* find(RxlHandle handle) {
    auto it = connections.find(handle);
    return it == connections.end() ? nullptr : it->second.get();
}

// The result of a write call: the server's own, or 0 when there was no reply.
std::int16_t write(RxlHandle handle, const wire::Message& request, char expected) {
    const Deadline began = std::chrono::steady_clock::now();
    std::lock_guard guard(connectionsLock);
    Connection* connection = find(handle);
    if (!connection) return 0;
    auto reply = connection->call(request, expected, began);
    return reply ? reply->result : 0;
}

}  // namespace

extern "C" {

RxlHandle rxlConnect(const char* machineName, const char* pipeName, const char* clientName, int, int) {
    if (!machineName || !*machineName || !pipeName || !*pipeName || std::strchr(pipeName, '/')) return 0;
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
    if (!connection) return 0;
    if (connection->standing(deadline)) return 1;
    // The caller reports the failure in its own words next: first the reason.
    connection->explain();
    return 0;
}

std::int16_t rxlEvaluateExpression(RxlHandle handle, const char* expression, char* buffer, int capacity) {
    const Deadline began = std::chrono::steady_clock::now();
    const wire::Message request = wire::evaluateRequest(expression);
    std::lock_guard guard(connectionsLock);
    Connection* connection = find(handle);
    if (!connection) return 0;
    auto reply = connection->call(request, wire::kEvaluateReply, began);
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
    // Waits for a call in progress, on whatever handle. Erasing destroys the connection and so
    // closes its socket without a farewell message; an unknown handle changes nothing.
    std::lock_guard guard(connectionsLock);
    connections.erase(handle);
}

}  // extern "C"
