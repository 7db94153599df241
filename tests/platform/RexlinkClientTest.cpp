// The TM server client against a small peer of the test's own, speaking the
// wire protocol over a real socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Support.h"
#include "host/rexlink.h"
#include "platform/WireProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers a request, received under protocol `version`, with the bytes to send
// back, or nothing to stay silent.
using Responder = std::function<std::optional<std::string>(const wire::Message& request, int version)>;

// Leaves the identity at its default; answerTo puts in the one of the request where it matters.
wire::Message reply(char opcode, std::int16_t result, std::string text = {}) {
    wire::Message m;
    m.opcode = opcode;
    m.result = result;
    m.text = std::move(text);
    return m;
}

// The frame of `answer` to `request`, carrying its identity under version 2.
std::string answerTo(const wire::Message& request, wire::Message answer, int version) {
    // `answer` is the function's own copy, so the identity is set without touching the caller's
    // message.
    answer.identity = request.identity;
    return wire::encode(answer, version);
}

// The usual server: accepts every hello, evaluates everything to "42.5",
// gives 1 for writes.
std::optional<std::string> usual(const wire::Message& request, int version) {
    switch (request.opcode) {
    // Encoded without a version, because the agreed version holds only from the message after the
    // hello. The reply names no version either, so this server stays at version 1.
    case wire::kHello: return wire::encode(reply(wire::kHelloReply, 1));
    case wire::kEvaluate: return answerTo(request, reply(wire::kEvaluateReply, 1, "42.5"), version);
    case wire::kStatus: return answerTo(request, reply(wire::kStatusReply, 1), version);
    case wire::kAnalog: return answerTo(request, reply(wire::kAnalogReply, 1), version);
    }
    // Any other opcode gets no reply, and the peer sends nothing.
    return std::nullopt;
}

// A server of version 2: agrees it when offered, and echoes each expression
// (its first 64 bytes) as its value.
std::optional<std::string> echoing(const wire::Message& request, int version) {
    if (request.opcode == wire::kHello) {
        wire::Message hello = reply(wire::kHelloReply, 1);
        // Version 2 is named only if the client offered at least that; otherwise the reply looks
        // like the one of the usual server.
        if (wire::readHello(request.text).version >= 2) hello.version = 2;
        return wire::encode(hello);
    }
    if (request.opcode == wire::kEvaluate) {
        // Cutting the echo to 64 bytes keeps the reply small even for an expression near the body
        // limit, and within the buffer of the fixture's evaluate.
        return answerTo(request, reply(wire::kEvaluateReply, 1, request.text.substr(0, 64)), version);
    }
    return usual(request, version);
}

// One client at a time, served on a thread; every request is recorded. The
// version that a hello reply names holds for the rest of that connection.
class Peer {
public:
    // A Unix socket at `path`, or TCP on loopback when `path` is empty.
    Peer(const std::string& path, Responder responder) : responder_(std::move(responder)) {
        if (path.empty()) {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // The port stays 0 from the zeroed address, so the system picks a free one;
            // getsockname then reads it back for port().
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        } else {
            listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A socket file outlasts its listener, and bind fails on a name that exists. It is
            // therefore unlinked first, which lets one test start a second Peer at the same path.
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ::unlink(path.c_str());
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        ::listen(listener_, 4);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        // Started last, when both descriptors are set and all members are built: serve() uses
        // lock_ and requests_, which are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    // The wake-up ends the poll in serve(), and the descriptors are closed only after the join,
    // when the thread no longer uses them. A responder that is still sleeping delays the join.
    ~Peer() {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(listener_);
        ::close(wake_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }
    // Gives a copy made under the lock, since the serving thread may append while a test looks at
    // the list.
    std::vector<wire::Message> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    int connections() {
        std::lock_guard guard(lock_);
        return connections_;
    }

private:
    // Runs on the peer's thread until wake_ becomes readable. It alternates between accepting a
    // client and reading from it, collects bytes in `pending`, and takes whole frames from there.
    void serve() {
        int client = -1;
        int version = 1;
        std::string pending;
        for (;;) {
            // The listener is watched only while there is no client, so a second connection waits
            // in the backlog until the first one ends.
            pollfd p[2] = {{wake_, POLLIN, 0}, {client >= 0 ? client : listener_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[0].revents) break;
            if (client < 0) {
                client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // Every connection begins at version 1, whatever the one before had agreed.
                version = 1;
                std::lock_guard guard(lock_);
                ++connections_;
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // The client has closed or failed. Half a frame left in `pending` must go, or it would
            // be read as the start of the next connection's first frame.
            if (n <= 0) {
                ::close(client);
                client = -1;
                pending.clear();
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // A frame is four bytes of length and then the body. One receive may bring several
            // frames or a piece of one: a body of 9 bytes needs 13 in `pending` before it is
            // taken.
            while (pending.size() >= 4) {
                std::uint32_t length =
                    wire::decodeLength(reinterpret_cast<const unsigned char*>(pending.data()));
                if (pending.size() < 4 + length) break;
                // The view points into `pending`, so the body is decoded before the erase below
                // shifts the bytes.
                auto message = wire::decodeBody(std::string_view(pending).substr(4, length), version);
                pending.erase(0, 4 + length);
                // A body that cannot be decoded is neither recorded nor answered.
                if (!message) continue;
                {
                    // The request is recorded before its answer is sent, so a test that has its
                    // answer also finds the request in the list. The lock ends with this block, so
                    // a slow responder does not hold up requests().
                    std::lock_guard guard(lock_);
                    requests_.push_back(*message);
                }
                if (auto answer = responder_(*message, version)) {
                    (void)!::send(client, answer->data(), answer->size(), MSG_NOSIGNAL);
                    // The peer reads its own hello reply to learn what was agreed, after sending
                    // it. A refused hello, or one that names no version, leaves the connection at
                    // version 1. The size check keeps substr(4) within the string.
                    if (message->opcode == wire::kHello && answer->size() >= 4) {
                        auto hello = wire::decodeBody(std::string_view(*answer).substr(4));
                        if (hello && hello->result == 1) version = wire::agreedVersion(*hello).value_or(1);
                    }
                }
            }
        }
        if (client >= 0) ::close(client);
    }

    Responder responder_;
    int listener_ = -1, wake_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<wire::Message> requests_;
    int connections_ = 0;
};

class RexlinkClient : public testing::Test {
protected:
    // The folder is made private because the client refuses one that others may write to. The
    // limit of 2000 ms applies unless a test sets its own.
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0700);
        ::setenv("RXL_PIPE_DIR", dir_.path().c_str(), 1);
        ::setenv("RXL_TIMEOUT_MS", "2000", 1);
    }
    void TearDown() override {
        // A handle of 0 means that there is nothing to give back; tests that disconnect by
        // themselves set it to 0 so that it is not released twice.
        if (handle_) rxlDisconnect(handle_);
        ::unsetenv("RXL_PIPE_DIR");
        ::unsetenv("RXL_TIMEOUT_MS");
        ::unsetenv("RXL_TCP_PORT");
    }
    // The socket file bears the pipe's name, so a Peer at this path is what connect() reaches
    // through RXL_PIPE_DIR.
    std::string pipe() { return dir_ / "PIPE1"; }
    RxlHandle connect() { return handle_ = rxlConnect(".", "PIPE1", "<ODBC>", 0, 0); }

    std::string evaluate(const char* expression, std::int16_t* result = nullptr) {
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        std::int16_t r = rxlEvaluateExpression(handle_, expression, buffer, 255);
        if (result) *result = r;
        // Only a result of exactly 1 counts as success. The buffer is not looked at otherwise, and
        // the caller gets the word "failed".
        return r == 1 ? std::string(buffer) : "failed";
    }

    testsupport::TempDir dir_;
    RxlHandle handle_ = 0;
};

TEST_F(RexlinkClient, SaysHelloThenEvaluates) {
    Peer peer(pipe(), usual);
    ASSERT_NE(connect(), 0u);
    EXPECT_EQ(rxlIsConnected(handle_), 1);
    EXPECT_EQ(evaluate("TI(1,2,3)"), "42.5");
    auto requests = peer.requests();
    // Three client calls made two messages: the connection check and the evaluation share one
    // hello, and the check sends no request of its own.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].opcode, wire::kHello);
    // The name, then the offer of version 2, which a server of version 1 does not take up.
    EXPECT_EQ(requests[0].text, std::string("<ODBC>\0\x02\x00", 9));
    EXPECT_EQ(requests[1].opcode, wire::kEvaluate);
    EXPECT_EQ(requests[1].text, "TI(1,2,3)");
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(RexlinkClient, EvaluationCopiesNoMoreThanTheCapacity) {
    Peer peer(pipe(), [](const wire::Message& m, int v) -> std::optional<std::string> {
        if (m.opcode == wire::kEvaluate) return wire::encode(reply(wire::kEvaluateReply, 1, "123456789"));
        return usual(m, v);
    });
    ASSERT_NE(connect(), 0u);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(rxlEvaluateExpression(handle_, "x", buffer, 4), 1);
    // Nine characters into a capacity of 4: the first four are copied with no terminator, and the
    // fifth byte keeps its '#'.
    EXPECT_EQ(std::string(buffer, 6), "1234##");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(rxlEvaluateExpression(handle_, "x", buffer, 12), 1);
    // With room for 12, the nine characters are followed by one zero at index 9; the '#' at index
    // 10 shows that the rest is not filled up.
    EXPECT_EQ(std::string(buffer, 11), std::string("123456789\0#", 11));
}

TEST_F(RexlinkClient, WritesCarryTheirFieldsAndGiveTheServersResult) {
    Peer peer(pipe(), [](const wire::Message& m, int v) -> std::optional<std::string> {
        if (m.opcode == wire::kStatus) return wire::encode(reply(wire::kStatusReply, 7));
        if (m.opcode == wire::kAnalog) return wire::encode(reply(wire::kAnalogReply, -2));
        return usual(m, v);
    });
    ASSERT_NE(connect(), 0u);
    // The values would show a field that is too narrow: 65537 in 16 bits becomes 1, 300 in 8 bits
    // becomes 44, and -2 needs its sign. The server's 7 comes back as it is, not turned into a
    // plain success.
    EXPECT_EQ(rxlSetStatus(handle_, 1, -2, 300, 65537, "N/A", 0), 7);
    EXPECT_EQ(rxlSetAnalog(handle_, 4, 5, 6, 2.5f, "N/A"), -2);
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].opcode, wire::kStatus);
    EXPECT_EQ(requests[1].address2, -2);
    EXPECT_EQ(requests[1].address3, 300);
    EXPECT_EQ(requests[1].status, 65537);
    EXPECT_EQ(requests[1].text, "N/A");
    EXPECT_EQ(requests[2].opcode, wire::kAnalog);
    // 2.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(requests[2].analog, 2.5f);
}

TEST_F(RexlinkClient, HandleComesBeforeTheServerAndIsUsedWhenItArrives) {
    // Nothing listens at the path yet, but a handle is given all the same; the calls on it fail
    // until a server is there.
    ASSERT_NE(connect(), 0u);
    EXPECT_EQ(rxlIsConnected(handle_), 0);
    EXPECT_EQ(evaluate("x"), "failed");
    Peer peer(pipe(), usual);
    // The same handle connects now, without another rxlConnect.
    EXPECT_EQ(rxlIsConnected(handle_), 1);
    EXPECT_EQ(evaluate("x"), "42.5");
}

TEST_F(RexlinkClient, RefusedHelloLeavesItUnconnected) {
    Peer peer(pipe(), [](const wire::Message& m, int v) -> std::optional<std::string> {
        if (m.opcode == wire::kHello) return wire::encode(reply(wire::kHelloReply, 0));
        return usual(m, v);
    });
    ASSERT_NE(connect(), 0u);
    // The handle is valid and the socket did open, but without an accepted hello it does not count
    // as connected.
    EXPECT_EQ(rxlIsConnected(handle_), 0);
}

TEST_F(RexlinkClient, AnswerThatNeverComesFailsWithinTheTimeLimit) {
    ::setenv("RXL_TIMEOUT_MS", "200", 1);
    Peer peer(pipe(), [](const wire::Message& m, int v) -> std::optional<std::string> {
        // The hello is answered as usual, so the silence falls on the evaluation and its time
        // limit is the one measured.
        if (m.opcode == wire::kHello) return usual(m, v);
        return std::nullopt;
    });
    ASSERT_NE(connect(), 0u);
    auto start = Clock::now();
    EXPECT_EQ(evaluate("x"), "failed");
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Set 10 ms below the limit of 200, to allow for rounding between the clocks.
    EXPECT_GE(elapsed, 190);
    // Well below the default limit of 5 s, whatever a loaded machine adds.
    EXPECT_LT(elapsed, 4000);
}

TEST_F(RexlinkClient, RestartedServerIsUsedAgainWithinOneCall) {
    ASSERT_NE(connect(), 0u);
    {
        Peer first(pipe(), usual);
        EXPECT_EQ(rxlIsConnected(handle_), 1);
        EXPECT_EQ(evaluate("x"), "42.5");
    }
    Peer second(pipe(), usual);
    // The connection to the first server is dead by now. This one call has to notice that, connect
    // to the second, say hello and send its request.
    EXPECT_EQ(evaluate("y"), "42.5");
    auto requests = second.requests();
    // The second server sees one hello and one evaluation, so the request reached it only once.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].opcode, wire::kHello);
    EXPECT_EQ(requests[1].text, "y");
}

TEST_F(RexlinkClient, MalformedReplyFailsTheCallAndClosesTheConnection) {
    const std::string oversized = [] {
        std::string frame = wire::encode(reply(wire::kEvaluateReply, 1, "x"));
        // The header claims 1 MiB and one byte while only a few bytes follow, so the claimed
        // length itself has to be refused.
        std::uint32_t length = 1024 * 1024 + 1;
        std::memcpy(frame.data(), &length, 4);
        return frame;
    }();
    // Each entry is a complete byte sequence sent as it stands. The second claims a body of 2
    // bytes, an opcode and half of the two-byte result; its 6 includes the four bytes of length.
    const std::string cases[] = {
        wire::encode(reply(wire::kStatusReply, 1)),  // reply to another request
        std::string("\x02\x00\x00\x00"
                    "e\x01",
                    6),                      // too short for its result
        std::string("\x00\x00\x00\x00", 4),  // no opcode at all
        oversized,
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(testing::PrintToString(bad.substr(0, 8)));
        Peer peer(pipe(), [&](const wire::Message& m, int v) -> std::optional<std::string> {
            // Only the expression "bad" gets the broken frame, so the later call on the same peer
            // can succeed.
            if (m.opcode == wire::kEvaluate && m.text == "bad") return bad;
            return usual(m, v);
        });
        ASSERT_NE(connect(), 0u);
        std::int16_t result = 0;
        EXPECT_EQ(evaluate("bad", &result), "failed");
        EXPECT_NE(result, 1);
        // The stream is dropped: the next call makes a new connection.
        EXPECT_EQ(evaluate("good"), "42.5");
        // One connection for "bad" and one for "good". A malformed reply is thus not tried again
        // within the call, or there would be three.
        EXPECT_EQ(peer.connections(), 2);
        // The handle is released while its peer still lives, and zeroed so that neither the next
        // round nor TearDown meets a stale one.
        rxlDisconnect(handle_);
        handle_ = 0;
    }
}

TEST_F(RexlinkClient, PipeFolderThatOthersMayWriteIsRefused) {
    Peer peer(pipe(), usual);
    ::chmod(dir_.path().c_str(), 0777);
    ASSERT_NE(connect(), 0u);
    EXPECT_EQ(rxlIsConnected(handle_), 0);
    // The folder is judged before the socket is opened: the server is listening, yet it never sees
    // a connection.
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(RexlinkClient, RequestsThatCanNeverSucceedGetNoHandle) {
    // An empty pipe or machine name, or a '/' in the pipe name, is refused outright, unlike a
    // server that is merely absent, which still gets a handle.
    EXPECT_EQ(rxlConnect(".", "", "c", 0, 0), 0u);
    EXPECT_EQ(rxlConnect(".", "a/b", "c", 0, 0), 0u);
    EXPECT_EQ(rxlConnect("", "PIPE1", "c", 0, 0), 0u);
    // The calls accept a handle of 0: it counts as not connected, and an evaluation on it does not
    // give 1.
    EXPECT_EQ(rxlIsConnected(0), 0);
    char buffer[8];
    EXPECT_NE(rxlEvaluateExpression(0, "x", buffer, 8), 1);
}

TEST_F(RexlinkClient, OtherMachinesAreReachedOverTcp) {
    // The empty path makes the peer listen on loopback TCP, and RXL_TCP_PORT leads the client to
    // the port it was given. A machine name other than "." selects this way.
    Peer peer("", usual);
    ::setenv("RXL_TCP_PORT", std::to_string(peer.port()).c_str(), 1);
    handle_ = rxlConnect("127.0.0.1", "PIPE1", "<ODBC>", 0, 0);
    ASSERT_NE(handle_, 0u);
    EXPECT_EQ(rxlIsConnected(handle_), 1);
    EXPECT_EQ(evaluate("x"), "42.5");
}

TEST_F(RexlinkClient, VersionTwoNumbersEveryRequestOnTheConnection) {
    Peer peer(pipe(), echoing);
    ASSERT_NE(connect(), 0u);
    EXPECT_EQ(evaluate("A"), "A");
    EXPECT_EQ(rxlSetStatus(handle_, 1, 2, 3, 4, "N/A", 0), 1);
    EXPECT_EQ(evaluate("B"), "B");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(wire::readHello(requests[0].text).name, "<ODBC>");
    EXPECT_EQ(wire::readHello(requests[0].text).version, 2);
    // One sequence runs through evaluations and writes alike: the status write lies between the
    // two evaluations.
    EXPECT_LT(requests[1].identity, requests[2].identity);
    EXPECT_LT(requests[2].identity, requests[3].identity);
    EXPECT_EQ(requests[2].status, 4);
    EXPECT_EQ(requests[3].text, "B");
    EXPECT_EQ(peer.connections(), 1);
}

// An answer too many, sent just before the real answer to the next request:
// the client must not take it for its own. Under version 2 the identity shows
// it; under version 1 only the bytes that come after an answer in the same
// receive can (here they do: the peer sends both with one call).
TEST_F(RexlinkClient, AnswerTooManyNeverBecomesTheNextCallsAnswer) {
    for (bool two : {true, false}) {
        SCOPED_TRACE(two ? "version 2" : "version 1");
        // Captured by reference but touched only on the peer's thread, through the responder. The
        // hello clears it, so a new connection starts in step.
        std::string previous;  // the last answer of the current connection
        Peer peer(pipe(), [&](const wire::Message& m, int v) -> std::optional<std::string> {
            if (m.opcode == wire::kHello) {
                previous.clear();
                return two ? echoing(m, v) : usual(m, v);
            }
            std::string answer = answerTo(m, reply(wire::kEvaluateReply, 1, m.text), v);
            // For field "3" the peer sends the answers "2" and "3" together; a client that took
            // the first frame would return "2".
            std::string sent = previous + answer;
            previous = answer;
            return sent;
        });
        ASSERT_NE(connect(), 0u);
        for (const char* field : {"2", "3", "4", "5"}) EXPECT_EQ(evaluate(field), field);
        rxlDisconnect(handle_);
        handle_ = 0;
    }
}

TEST_F(RexlinkClient, AnswerWithAnotherIdentityFailsTheCallAfterOneNewConnection) {
    Peer peer(pipe(), [](const wire::Message& m, int v) -> std::optional<std::string> {
        if (m.opcode != wire::kEvaluate) return echoing(m, v);
        wire::Message wrong = reply(wire::kEvaluateReply, 1, "999");
        // One more than the identity asked for, so the reply is well formed and fits the request
        // in everything else.
        wrong.identity = m.identity + 1;
        return wire::encode(wrong, v);
    });
    ASSERT_NE(connect(), 0u);
    EXPECT_EQ(evaluate("x"), "failed");
    // The mismatch is met on the first connection and again on the single new one; then the call
    // gives up.
    EXPECT_EQ(peer.connections(), 2);
    // Neither connection out of step is used again.
    EXPECT_EQ(rxlSetStatus(handle_, 1, 2, 3, 4, "N/A", 0), 1);
    // The write needs a third connection, because the second was dropped as well.
    EXPECT_EQ(peer.connections(), 3);
}

TEST_F(RexlinkClient, AnswerAfterTheTimeLimitIsNotTakenByTheNextCall) {
    ::setenv("RXL_TIMEOUT_MS", "1000", 1);
    Peer peer(pipe(), [](const wire::Message& m, int v) -> std::optional<std::string> {
        // The sleep of 1200 ms outlasts the limit of 1000, so the answer leaves about 200 ms after
        // the client has given up.
        if (m.opcode == wire::kEvaluate && m.text == "slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        }
        return echoing(m, v);
    });
    ASSERT_NE(connect(), 0u);
    EXPECT_EQ(evaluate("slow"), "failed");
    // Room enough for the peer to wake from its late answer and take the new connection.
    ::setenv("RXL_TIMEOUT_MS", "5000", 1);
    EXPECT_EQ(evaluate("fast"), "fast");
    // One connection for each call: the evaluation that ran out of time did not connect again by
    // itself, and the next one did not reuse the old stream.
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(RexlinkClient, ExpressionOverTheBodyLimitFailsWithoutBeingSent) {
    Peer peer(pipe(), echoing);
    ASSERT_NE(connect(), 0u);
    // 2 MiB is more than one body may hold, so the client has to refuse it before a byte goes out.
    const std::string huge(2 * 1024 * 1024, 'x');
    EXPECT_EQ(evaluate(huge.c_str()), "failed");
    // The largest that fits still goes, on the same connection.
    const std::string largest(wire::kMaxBody - 5, 'y');
    // The text is 5 bytes short of wire::kMaxBody, which leaves room for what else the body
    // carries. No buffer and a capacity of 0 are allowed when only the result is wanted.
    EXPECT_EQ(rxlEvaluateExpression(handle_, largest.c_str(), nullptr, 0), 1);
    EXPECT_EQ(evaluate("after"), "after");
    auto requests = peer.requests();
    // The hello, the largest expression and "after"; the refused one never arrived.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].text.size(), largest.size());
    // Refusing an expression that is too long does not cost the connection, since nothing of it
    // had been sent.
    EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
