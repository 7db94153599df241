// What the system charges for a round trip between two processes on one CPU,
// with and without a second thread in the process that sends, for the Unix
// stream socket that carries every TM request and for a pipe. The second
// thread only sleeps, as the gateway's output flusher mostly does; what this
// program shows is the system's cost, not any of the project's code.
//
//   bench_switch [ROUND_TRIPS [ROUNDS]]      (200,000 and 15 by default)
//
// Each round measures the four set-ups in turn, each in a process of its own
// forked for it (and its echo child), all on the CPU that the program starts
// on; the figures are the medians over the rounds, in microseconds a round
// trip, with the range of the rounds, and the ratio of the medians with the
// sleeping thread to those without; and how far the rounds of the plain
// socket scatter (slowest / fastest), the machine's own noise.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BareWire.h"
#include "bench/BenchReport.h"

namespace {

using barewire::Fd;

// One process's ends of the link: the descriptor it writes to and the one it
// reads from. Over a socket both are the same socket (the one a copy of the
// other); over pipes each is a pipe's end.
struct End {
    Fd out, in;
};

struct Link {
    End ours, theirs;
};

bool makeLink(bool socket, Link& link) {
    int a[2], b[2];
    if (socket) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0) return false;
        link.ours = {Fd(a[0]), Fd(::fcntl(a[0], F_DUPFD_CLOEXEC, 0))};
        link.theirs = {Fd(a[1]), Fd(::fcntl(a[1], F_DUPFD_CLOEXEC, 0))};
        return link.ours.in && link.theirs.in;
    }
    if (::pipe2(a, O_CLOEXEC) != 0) return false;
    if (::pipe2(b, O_CLOEXEC) != 0) {
        ::close(a[0]);
        ::close(a[1]);
        return false;
    }
    link.ours = {Fd(a[1]), Fd(b[0])};
    link.theirs = {Fd(b[1]), Fd(a[0])};
    return true;
}

// Sends back whatever arrives, until the other end closes.
[[noreturn]] void echo(int in, int out) {
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got <= 0 || ::write(out, buffer, static_cast<std::size_t>(got)) != got) _exit(0);
    }
}

// Microseconds a round trip of a 40-byte request and its echo, measured in a
// process of its own; negative if it could not be measured.
double roundTrip(bool socket, bool sleeper, long trips) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    Fd reportIn(report[0]), reportOut(report[1]);
    const pid_t measurer = ::fork();
    if (measurer < 0) return -1;
    if (measurer == 0) {
        reportIn.reset();
        Link link;
        if (!makeLink(socket, link)) _exit(1);
        const pid_t echoer = ::fork();
        if (echoer < 0) _exit(1);
        if (echoer == 0) {
            reportOut.reset();
            link.ours = {};
            echo(link.theirs.in.get(), link.theirs.out.get());
        }
        link.theirs = {};
        if (sleeper)
            std::thread([] {
                for (;;) ::pause();
            }).detach();
        const int out = link.ours.out.get(), in = link.ours.in.get();
        char request[40], answer[64];
        std::memset(request, 1, sizeof request);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < trips; ++i) {
            if (::write(out, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
                ::read(in, answer, sizeof answer) <= 0)
                _exit(1);
        }
        const double micro =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
            static_cast<double>(trips);
        link.ours = {};  // the echo sees the end of its input and leaves
        ::waitpid(echoer, nullptr, 0);
        _exit(::write(reportOut.get(), &micro, sizeof micro) == sizeof micro ? 0 : 1);
    }
    reportOut.reset();
    double micro = -1;
    if (::read(reportIn.get(), &micro, sizeof micro) != sizeof micro) micro = -1;
    int status = 0;
    ::waitpid(measurer, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? micro : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const long trips = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    if (trips <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_switch [ROUND_TRIPS [ROUNDS]]\n");
        return 2;
    }
    // Both processes of every set-up on one CPU, as the rows benchmark pins
    // the gateway and its TM peer.
    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);

    struct Setup {
        const char* name;
        bool socket, sleeper;
        std::vector<double> times;
    };
    Setup setups[] = {{"Unix socket", true, false, {}},
                      {"Unix socket, a sleeping thread", true, true, {}},
                      {"pipe", false, false, {}},
                      {"pipe, a sleeping thread", false, true, {}}};
    for (int r = 0; r < rounds; ++r) {
        for (Setup& s : setups) {
            const double micro = roundTrip(s.socket, s.sleeper, trips);
            if (micro < 0) {
                std::fprintf(stderr, "bench_switch: %s could not be measured\n", s.name);
                return 1;
            }
            s.times.push_back(micro);
        }
    }
    std::printf("round trips on CPU %d, %ld a run, %d rounds; us a round trip, median (rounds):\n", cpu,
                trips, rounds);
    for (Setup& s : setups) {
        const auto [fastest, slowest] = std::minmax_element(s.times.begin(), s.times.end());
        std::printf("  %-32s %.3f  (%.3f-%.3f)\n", s.name, median(s.times), *fastest, *slowest);
    }
    // How far the same round trip, with no code of ours in it, scatters from
    // one round to the next on this machine.
    const auto [fastest, slowest] = std::minmax_element(setups[0].times.begin(), setups[0].times.end());
    bench::summary("system: Unix socket round trip, slowest round / fastest",
                   bench::fixed(*slowest / *fastest, 3));
    for (int i = 0; i < 4; i += 2) {
        const double ratio = median(setups[i + 1].times) / median(setups[i].times);
        bench::summary(std::string("system: ") + setups[i].name + " round trip, a sleeping thread / none",
                       bench::fixed(ratio, 3));
    }
    return 0;
}
