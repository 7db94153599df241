// A minimal TM peer for the benchmarks: it answers every hello, evaluation and
// write with success and does nothing else, so that a figure measured against
// it is the client's own and not the simulator's. Speaks the wire protocol
// through BareWire.h, independent of tmserver and of the project's client:
// version 2 (requests and answers carry the request's identity) with a client
// that offers it, as a current server does, else version 1.
//
//   bench_tmpeer PIPE [--value TEXT] [--stamps FILE] [--ready-file FILE] [--protocol 1|2]
//
// --protocol 1 answers every hello as a server of version 1 does (naming no
// version), so that the client's version 1 path can be measured as well.
//
// Listens on the local pipe PIPE (the folder as the TM server's: RXL_PIPE_DIR,
// ...). An evaluation is answered with TEXT ("1" by default). With --stamps,
// each evaluation appends "SECONDS.NANOSECONDS EXPRESSION" of the real-time
// clock at its arrival to FILE, one write per line. --ready-file is created
// once the pipe listens. Ends on SIGTERM or SIGINT, removing the pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BareWire.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

struct Client {
    barewire::Fd socket;
    std::string input;
    int version = 1;  // agreed in the hello
};

struct Peer {
    std::string value = "1";
    int protocol = 2;  // the latest version this peer agrees to
    barewire::Fd stamps;
    std::string reply;  // the replies to everything read in one go, sent at once

    void stamp(std::string_view expression) {
        if (!stamps) return;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char head[64];
        const int n =
            std::snprintf(head, sizeof head, "%lld.%09ld ", static_cast<long long>(now.tv_sec), now.tv_nsec);
        std::string line(head, static_cast<std::size_t>(n));
        line.append(expression);
        line.push_back('\n');
        if (::write(stamps.get(), line.data(), line.size()) < 0) std::perror("bench_tmpeer: stamps");
    }

    // Answers one request body; false for a body that is no request.
    bool answer(Client& client, std::string_view body) {
        if (body.empty()) return false;
        const char opcode = body.front();
        // Under version 2 every request but the hello carries an identity,
        // which its answer repeats.
        const bool identified = opcode != 'H' && client.version >= 2;
        if (identified && body.size() < 5) return false;
        const std::string_view rest = body.substr(identified ? 5 : 1);
        char replyOpcode = 0;
        switch (opcode) {
        case 'H': replyOpcode = 'h'; break;
        case 'E':
            replyOpcode = 'e';
            stamp(rest);
            break;
        case 'S': replyOpcode = 's'; break;
        case 'A': replyOpcode = 'a'; break;
        default: return false;
        }
        std::string frame;
        barewire::begin(frame, replyOpcode);
        if (identified) frame.append(body.substr(1, 4));
        barewire::put(frame, static_cast<std::int16_t>(1));
        if (opcode == 'E') frame += value;
        if (opcode == 'H') {
            // An offer is the name, a NUL and the u16 version offered.
            const std::size_t nul = rest.find('\0');
            if (protocol >= 2 && nul != std::string_view::npos && nul + 3 == rest.size() &&
                barewire::get<std::uint16_t>(rest.data() + nul + 1) >= 2) {
                client.version = 2;
                barewire::put(frame, static_cast<std::uint16_t>(2));
            }
        }
        barewire::finish(frame);
        reply += frame;
        return true;
    }

    // Reads what the client sent and answers every whole request; false when
    // the connection is to be closed.
    bool serve(Client& client) {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(client.socket.get(), buffer, sizeof buffer, 0);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        client.input.append(buffer, static_cast<std::size_t>(n));
        reply.clear();
        std::size_t at = 0;
        bool ok = true;
        while (ok && client.input.size() - at >= 4) {
            const auto length = barewire::get<std::uint32_t>(client.input.data() + at);
            if (length == 0 || length > 1024 * 1024) {
                ok = false;
                break;
            }
            if (client.input.size() - at - 4 < length) break;
            ok = answer(client, std::string_view(client.input).substr(at + 4, length));
            at += 4 + length;
        }
        client.input.erase(0, at);
        return barewire::sendAll(client.socket.get(), reply) && ok;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: bench_tmpeer PIPE [--value TEXT] [--stamps FILE] [--ready-file FILE]"
                 " [--protocol 1|2]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return usage();
    Peer peer;
    std::string readyFile;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        const std::string option = argv[i];
        if (option == "--value") {
            peer.value = argv[i + 1];
        } else if (option == "--stamps") {
            peer.stamps = barewire::Fd(::open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (!peer.stamps) {
                std::perror(argv[i + 1]);
                return 1;
            }
        } else if (option == "--ready-file") {
            readyFile = argv[i + 1];
        } else if (option == "--protocol") {
            const std::string version = argv[i + 1];
            if (version != "1" && version != "2") return usage();
            peer.protocol = version == "1" ? 1 : 2;
        } else {
            return usage();
        }
    }

    struct sigaction action {};
    action.sa_handler = requestStop;  // no SA_RESTART: the poll returns EINTR
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string path = barewire::pipePath(argv[1]);
    sockaddr_un address{};
    barewire::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || !barewire::address(path, address)) {
        std::fprintf(stderr, "bench_tmpeer: cannot make a socket for %s\n", path.c_str());
        return 1;
    }
    ::unlink(path.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        std::fprintf(stderr, "bench_tmpeer: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    if (!readyFile.empty()) {
        barewire::Fd ready(::open(readyFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }

    std::vector<Client> clients;
    std::vector<pollfd> waits;
    while (!stopRequested) {
        waits.assign(1, pollfd{listener.get(), POLLIN, 0});
        for (const auto& c : clients) waits.push_back(pollfd{c.socket.get(), POLLIN, 0});
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("bench_tmpeer: poll");
            break;
        }
        // Clients first, as they were when the poll was made; then new ones.
        for (std::size_t i = waits.size() - 1; i >= 1; --i) {
            if (waits[i].revents == 0) continue;
            if (!peer.serve(clients[i - 1]))
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
        if (waits[0].revents & POLLIN) {
            barewire::Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) clients.push_back(Client{std::move(accepted), {}});
        }
    }
    ::unlink(path.c_str());
    return 0;
}
