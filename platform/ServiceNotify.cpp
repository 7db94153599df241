// The notify protocol of a service manager (systemd's NOTIFY_SOCKET): a
// datagram of newline-separated assignments. Sent without waiting: a service
// manager whose queue is full loses a status line, never holds the task.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/service.h"
#include "platform/Fd.h"
#include "platform/OutputGather.h"
#include "platform/ServiceStatus.h"

namespace platform {
namespace {

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t calendarMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Notifier {
public:
    Notifier() {
        const char* path = std::getenv("NOTIFY_SOCKET");
        if (!path || !*path) return;
        const std::size_t length = std::strlen(path);
        // A path, or an abstract name written with a leading "@".
        if ((path[0] != '/' && path[0] != '@') || length >= sizeof address_.sun_path) return;
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, path, length);
        if (path[0] == '@') address_.sun_path[0] = '\0';
        addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        listening_ = true;
    }

    bool listening() const { return listening_; }

    bool send(std::string_view assignments) {
        if (!listening_) return false;
        // The service manager must never hear of a state before the lines
        // the task wrote on its way there: readiness after the start-up's
        // lines, stopping after the last cycle's.
        flushGathered();
        std::lock_guard guard(lock_);
        if (!socket_) socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket_) return false;
        ssize_t sent = retryOnInterrupt([&] {
            return ::sendto(socket_.get(), assignments.data(), assignments.size(),
                            MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                            addressLength_);
        });
        // EAGAIN (a full queue) and every other failure drop the message.
        return sent == static_cast<ssize_t>(assignments.size());
    }

private:
    std::mutex lock_;
    Fd socket_;  // guarded by lock_
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    bool listening_ = false;
};

Notifier& notifier() {
    static Notifier n;
    return n;
}

// The task's status and watchdog, shared by the host calls below.
struct Service {
    std::mutex lock;
    ServiceStatus status;  // guarded by lock
    WatchdogRule watchdog = WatchdogRule::fromEnvironment(
        std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
};

Service& service() {
    static Service s;
    return s;
}

// Sends the keep-alive when it is due, and `status` when there is one.
void tell(Service& s, const std::string* status) {
    std::string message;
    if (status) message = "STATUS=" + *status;
    if (s.watchdog.due(steadyMs())) message += message.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
    if (!message.empty()) (void)notifier().send(message);
}

}  // namespace

bool notifyServiceManager(std::string_view assignments) { return notifier().send(assignments); }

void noteTelemetryCall(bool answered, const char* why) {
    if (!notifier().listening()) return;
    Service& s = service();
    std::lock_guard guard(s.lock);
    if (answered) {
        s.status.telemetryAnswered();
        tell(s, nullptr);
        return;
    }
    auto status = s.status.telemetryLost(why ? why : "", calendarMs());
    tell(s, status ? &*status : nullptr);
}

}  // namespace platform

namespace host {

using platform::service;

void serviceAlive() {
    if (!platform::notifier().listening()) return;
    auto& s = service();
    std::lock_guard guard(s.lock);
    platform::tell(s, nullptr);
}

void serviceCycleBegins(std::int64_t slotTime) {
    if (!platform::notifier().listening()) return;
    auto& s = service();
    std::lock_guard guard(s.lock);
    s.status.cycleBegins(slotTime, platform::calendarMs(), platform::steadyMs());
    platform::tell(s, nullptr);
}

void serviceCycleStep(CycleStep step) {
    if (!platform::notifier().listening()) return;
    auto& s = service();
    std::lock_guard guard(s.lock);
    s.status.step(step);
    platform::tell(s, nullptr);
}

void serviceDatabaseLost(std::string_view errorText) {
    if (!platform::notifier().listening()) return;
    auto& s = service();
    std::lock_guard guard(s.lock);
    std::string status = s.status.databaseLost(errorText, platform::calendarMs());
    platform::tell(s, &status);
}

void serviceCycleEnds(std::int64_t nextSlotTime) {
    if (!platform::notifier().listening()) return;
    auto& s = service();
    std::lock_guard guard(s.lock);
    std::string status = s.status.cycleEnds(nextSlotTime, platform::steadyMs());
    platform::tell(s, &status);
}

void serviceStopping() {
    if (!platform::notifier().listening()) return;
    (void)platform::notifier().send("STOPPING=1");
}

}  // namespace host
