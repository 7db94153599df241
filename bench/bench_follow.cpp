// Stamps the lines of a growing log with the real-time clock at the moment
// they appear: tmserver's request log has no times of its own.
//
//   bench_follow LOG PREFIX OUT
//
// Follows LOG (inotify), and for every new whole line that begins with PREFIX
// appends "SECONDS.NANOSECONDS LINE" to OUT. The stamp is taken when the line
// is read, so it is never earlier than the server's write: a measured delay is
// at most the true one plus this program's wake-up. Ends on SIGTERM or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "BareWire.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_follow LOG PREFIX OUT\n");
        return 2;
    }
    const std::string prefix = argv[2];
    struct sigaction action {};
    action.sa_handler = requestStop;  // no SA_RESTART: the poll returns EINTR
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    barewire::Fd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    barewire::Fd log(::open(argv[1], O_RDONLY | O_CLOEXEC));
    barewire::Fd out(::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!notify || !log || !out || ::inotify_add_watch(notify.get(), argv[1], IN_MODIFY) < 0) {
        std::fprintf(stderr, "bench_follow: %s\n", std::strerror(errno));
        return 1;
    }
    // Only what is written from now on.
    ::lseek(log.get(), 0, SEEK_END);
    std::string pending;
    char buffer[64 * 1024];
    while (!stopRequested) {
        for (;;) {
            const ssize_t n = ::read(log.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0, end;
            std::string stamped;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                if (pending.compare(start, prefix.size(), prefix) == 0) {
                    char head[64];
                    const int h = std::snprintf(head, sizeof head, "%lld.%09ld ",
                                                static_cast<long long>(now.tv_sec), now.tv_nsec);
                    stamped.append(head, static_cast<std::size_t>(h));
                    stamped.append(pending, start, end + 1 - start);
                }
                start = end + 1;
            }
            pending.erase(0, start);
            if (!stamped.empty() && ::write(out.get(), stamped.data(), stamped.size()) < 0) {
                std::perror("bench_follow");
                return 1;
            }
        }
        pollfd p{notify.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) > 0) {
            while (::read(notify.get(), buffer, sizeof buffer) > 0) {
            }
        }
    }
    return 0;
}
