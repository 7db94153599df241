/*
 * Serves every client from one poll loop that also waits on the signals and the listeners. Bytes
 * flow from receive() into a client's `in`; serve() cuts out one request, has answer() handle it
 * and puts the frame in `out`; send() writes it and goes back to serve() for what still waits. The
 * points table and the control file's faults are shared by all clients. The loop must be started,
 * run and finished in that order.
 */
#include "tools/tmserver/Server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "platform/PipeFolder.h"
#include "platform/WireProtocol.h"
#include "tools/tmserver/Listen.h"
#include "tools/tmserver/Log.h"
#include "tools/tmserver/Points.h"
#include "tools/tmserver/Requests.h"
#include "tools/tmserver/Signals.h"

namespace tmserver {
namespace {

using Clock = std::chrono::steady_clock;

// While `out` holds bytes no further request is taken from `in`, which keeps replies in request
// order. The handlers only set `dead`; the loop removes the client at the end of the round.
struct Client {
    Fd fd;
    std::string in;              // bytes read and not yet taken as a request
    std::string out;             // reply bytes not yet sent
    bool closing = false;        // close once `out` is sent
    bool dead = false;           // close now
    int version = 1;             // the protocol version agreed in the hello
    std::string stale;           // under extra-answer: the last answer, to be sent once more
    Clock::time_point sendAt{};  // under late-answer: `out` waits until then
};

// Keeps references to the options, signals and log, so all three must outlive it.
class Loop {
public:
    Loop(const Options& options, Signals& signals, Log& log)
        : options_(options), signals_(signals), log_(log) {}

    void start() {
        // A bad points file ends the start here, since nothing catches the exception;
        // reloadPoints() logs the same failure and goes on.
        if (!options_.pointsFile.empty()) points_ = PointsTable::load(options_.pointsFile, calendarSeconds());
        if (!options_.controlFile.empty()) readControl();

        std::string ready;
        if (!options_.pipeName.empty()) {
            std::string folder = platform::pipeFolderPath();
            makeFolder(folder);
            applyOwnership(folder, options_.folderGroup, options_.folderMode);
            unix_.emplace(folder, options_.pipeName);
            applyOwnership(unix_->path(), options_.socketGroup, options_.socketMode);
            log_.line("LISTEN unix " + logText(unix_->path()));
            ready += "unix " + unix_->path() + "\n";
        }
        if (options_.tcpPort >= 0) {
            tcp_ = listenTcp(static_cast<std::uint16_t>(options_.tcpPort));
            log_.line("LISTEN tcp 127.0.0.1:" + std::to_string(tcp_->port));
            ready += "tcp " + std::to_string(tcp_->port) + "\n";
        }
        // Written last, when each listener named in it exists. It holds one line per listener,
        // with the port taken from the listener, not from the option.
        if (!options_.readyFile.empty()) writeFileAtomically(options_.readyFile, ready);
    }

    // Each round rebuilds the poll list, waits, handles the events, sends held replies that have
    // come due and then drops dead clients. A stop takes effect after the current round.
    void run() {
        while (!stop_) {
            std::vector<pollfd> polled;
            std::vector<Client*> owners;  // the client of each entry, null for the others
            // Pushes to both vectors together, so that index i means the same entry in each.
            auto watch = [&](int fd, short events, Client* client) {
                polled.push_back(pollfd{fd, events, 0});
                owners.push_back(client);
            };
            watch(signals_.fd(), POLLIN, nullptr);
            if (unix_) watch(unix_->fd(), POLLIN, nullptr);
            if (tcp_) watch(tcp_->fd.get(), POLLIN, nullptr);
            // -1 waits without limit; held replies shorten it to the nearest due time.
            int timeout = -1;
            Clock::time_point now = Clock::now();
            for (Client& client : clients_) {
                // Nothing more is read from a client until its reply has gone out; one held
                // back is watched for its end (what it sends meanwhile only waits in `in`).
                bool held = !client.out.empty() && client.sendAt > now;
                bool reading = (client.out.empty() && !client.closing) || held;
                watch(client.fd.get(), reading ? POLLIN : POLLOUT, &client);
                if (held) {
                    // Rounded up: 2.3 ms waits 3. Rounding down would turn the last fraction of a
                    // millisecond into a timeout of 0 and make the loop spin until the reply is
                    // due.
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(client.sendAt - now).count();
                    timeout =
                        timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
                }
            }
            if (retryOnInterrupt([&] { return ::poll(polled.data(), polled.size(), timeout); }) < 0) {
                throw systemError("poll");
            }

            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].revents == 0) continue;
                if (Client* client = owners[i]) {
                    // Goes by what was asked for, not by `revents`: poll also reports hang-ups and
                    // errors unasked, and the read or write then finds out and marks the client
                    // dead.
                    if (polled[i].events & POLLIN) {
                        receive(*client);
                    } else {
                        send(*client);
                    }
                } else if (polled[i].fd == signals_.fd()) {
                    for (int number : signals_.take()) onSignal(number);
                } else {
                    accept(polled[i].fd);
                }
            }
            // A held client is polled for reading only, so no event tells that its reply is due;
            // this pass sends it.
            for (Client& client : clients_) {
                if (!client.dead && !client.out.empty() && client.sendAt <= Clock::now()) send(client);
            }
            // The only removal during the loop. It comes after the events because `owners` points
            // into the list; destroying a client also closes its descriptor.
            clients_.remove_if([&](const Client& client) {
                if (client.dead) log_.line("DISCONNECT");
                return client.dead;
            });
        }
    }

    void finish() {
        dump();
        for (std::size_t i = 0; i < clients_.size(); ++i) log_.line("DISCONNECT");
        clients_.clear();
        if (!options_.readyFile.empty()) removeFileIfAny(options_.readyFile);
    }

private:
    // Takes connections until none is waiting, as several may lie behind one event. An error ends
    // this round of accepting but keeps the clients already added.
    void accept(int listenFd) {
        try {
            for (Fd fd = acceptClient(listenFd); fd; fd = acceptClient(listenFd)) {
                Client client;
                client.fd = std::move(fd);
                clients_.push_back(std::move(client));
                log_.line("CONNECT");
            }
        } catch (const SystemError& error) {
            log_.line(std::string("ERROR ") + error.what());
        }
    }

    void receive(Client& client) {
        char buffer[65536];
        // One read per event is enough: poll reports again while bytes remain.
        ssize_t n = retryOnInterrupt([&] { return ::read(client.fd.get(), buffer, sizeof buffer); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero is the client's end of stream. It drops the client at once, along with a reply
        // still held back.
        if (n <= 0) {
            client.dead = true;
            return;
        }
        client.in.append(buffer, static_cast<std::size_t>(n));
        // Does nothing while a reply is held back, since `out` is not empty then; the bytes just
        // stay in `in`.
        serve(client);
    }

    // Takes the requests waiting in `client.in`, one at a time, each only once the reply to
    // the one before has gone out.
    void serve(Client& client) {
        while (!client.dead && !client.closing && client.out.empty() && client.in.size() >= 4) {
            std::uint32_t length =
                wire::decodeLength(reinterpret_cast<const unsigned char*>(client.in.data()));
            // Checked before waiting for the body, so an oversized length is refused without
            // collecting its bytes. A body of exactly kMaxBody passes.
            if (length > wire::kMaxBody) {
                log_.line("ERROR body of " + std::to_string(length) + " bytes is over 1 MiB");
                client.dead = true;
                return;
            }
            // The frame is incomplete: a length of 10 needs 14 bytes in `in`. What is there stays
            // until receive() adds more.
            if (client.in.size() - 4 < length) return;
            auto request = wire::decodeBody(std::string_view(client.in).substr(4, length), client.version);
            // Only after decoding, which reads through a view into this same buffer.
            client.in.erase(0, 4 + std::size_t{length});
            if (!request) {
                log_.line("ERROR undecodable message of " + std::to_string(length) + " bytes");
                client.dead = true;
                return;
            }
            // Combined afresh for each request, so a control file read again applies from the next
            // request on, to clients already connected too.
            Faults faults = options_.faults | control_;
            Outcome outcome = answer(*request, points_, faults, log_, calendarSeconds(), options_.protocol);
            if (!outcome.reply && outcome.close) {
                client.dead = true;
                return;
            }
            bool hello = request->opcode == wire::kHello;
            if (outcome.reply) {
                // Encoded in the version in force before this request: a hello's reply still goes
                // out in the old one, and the new one counts from the next message.
                std::string frame = wire::encode(*outcome.reply, client.version);
                if (faults.extraAnswer && !hello) {
                    if (!client.stale.empty())
                        log_.line("EXTRA " + std::to_string(client.stale.size()) + " bytes");
                    // With answers A, B and C in turn, the client gets A, then A B, then B C.
                    // Hello replies are neither repeated nor remembered.
                    client.out = client.stale + frame;
                    client.stale = frame;
                } else {
                    client.out = frame;
                }
                if (faults.lateMs > 0 && !hello)
                    client.sendAt = Clock::now() + std::chrono::milliseconds(faults.lateMs);
            }
            // 0 means nothing was agreed, as for every request but an accepted hello.
            if (outcome.version > 0) client.version = outcome.version;
            client.closing = outcome.close;
            send(client);
        }
    }

    // Writes as much as the socket takes. What is left stays in `out`, and the loop then polls for
    // room to write and calls again.
    void send(Client& client) {
        // serve() calls this right after setting the delay, so a late answer stops here until the
        // loop finds it due.
        if (!client.out.empty() && client.sendAt > Clock::now()) return;  // held back
        while (!client.out.empty()) {
            ssize_t n = retryOnInterrupt(
                [&] { return ::write(client.fd.get(), client.out.data(), client.out.size()); });
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) {
                client.dead = true;
                return;
            }
            client.out.erase(0, static_cast<std::size_t>(n));
        }
        // Reached only when `out` is empty, so the last reply has been handed to the socket before
        // the client is dropped.
        if (client.closing) {
            client.dead = true;
            return;
        }
        serve(client);  // a request that came along with the last one waits in `in`
    }

    void onSignal(int number) {
        switch (number) {
        case SIGTERM:
        case SIGINT:
            log_.line(std::string("STOP ") + signalName(number));
            stop_ = true;
            break;
        case SIGHUP: reloadPoints(); break;
        case SIGUSR1: readControl(); break;
        case SIGUSR2: dump(); break;
        default: break;
        }
    }

    // The new table is loaded in full before it replaces the old one, so a failed load leaves the
    // points as they were. A successful one also discards values clients have written since.
    void reloadPoints() {
        if (options_.pointsFile.empty()) {
            log_.line("RELOAD failed: no points file");
            return;
        }
        try {
            points_ = PointsTable::load(options_.pointsFile, calendarSeconds());
            log_.line("RELOAD " + std::to_string(points_.size()) + " points");
        } catch (const std::exception& error) {
            log_.line("RELOAD failed: " + logText(error.what()));
        }
    }

    // Replaces the control file's faults as a whole: a word taken out of the file switches its
    // fault off, while those from the options stay. If the file cannot be read, the previous
    // faults remain in force.
    void readControl() {
        if (options_.controlFile.empty()) {
            log_.line("CONTROL failed: no control file");
            return;
        }
        std::optional<std::string> text;
        try {
            text = readFileIfAny(options_.controlFile);  // no file: no faults from it
        } catch (const SystemError& error) {
            log_.line("CONTROL failed: " + logText(error.what()));
            return;
        }
        std::vector<std::string> unknown;
        control_ = parseControl(text.value_or(""), unknown);
        for (const std::string& word : unknown) log_.line("CONTROL unknown word " + logText(word));
        log_.line("CONTROL " + describe(options_.faults | control_));
    }

    // Without a dump file it returns without a log line, as finish() calls it on every stop.
    void dump() {
        if (options_.dumpFile.empty()) return;
        try {
            writeFileAtomically(options_.dumpFile, points_.format());
            log_.line("DUMP " + logText(options_.dumpFile));
        } catch (const SystemError& error) {
            log_.line("DUMP failed: " + logText(error.what()));
        }
    }

    const Options& options_;
    Signals& signals_;
    Log& log_;
    PointsTable points_;
    // Kept apart from the options' faults and joined with them at each use, so that a new reading
    // can take faults away.
    Faults control_;
    std::optional<UnixListener> unix_;
    std::optional<TcpListener> tcp_;
    // A list, because accept() adds clients while `owners` holds pointers to others; a vector
    // could move them.
    std::list<Client> clients_;
    bool stop_ = false;
};

}  // namespace

int runServer(const Options& options) {
    Signals signals;  // first: a signal that comes during start-up waits for the loop
    // Before anything that can fail: an old ready file would say that a server
    // listens that never started.
    if (!options.readyFile.empty()) removeFileIfAny(options.readyFile);
    Log log(options.logFile);
    Loop loop(options, signals, log);
    loop.start();
    loop.run();
    loop.finish();
    return 0;
}

}  // namespace tmserver
