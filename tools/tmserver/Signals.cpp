/*
 * Turns process signals into data the poll loop can read: the constructor blocks them and opens a
 * signalfd, and take empties it.
 */
#include "tools/tmserver/Signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace tmserver {

Signals::Signals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, number);
    // Blocking must come first, since an unblocked signal would be delivered in the usual way, not
    // kept for the descriptor.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) throw systemError("sigprocmask");
    fd_ = Fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) throw systemError("signalfd");
}

// The descriptor is non-blocking, so the read fails once nothing is pending and the loop ends.
// Standard signals do not queue: two SIGHUPs before a take come out as one.
std::vector<int> Signals::take() {
    std::vector<int> numbers;
    signalfd_siginfo info{};
    while (retryOnInterrupt([&] { return ::read(fd_.get(), &info, sizeof info); }) ==
           static_cast<ssize_t>(sizeof info)) {
        numbers.push_back(static_cast<int>(info.ssi_signo));
    }
    return numbers;
}

const char* signalName(int number) {
    switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return "signal";
    }
}

}  // namespace tmserver
