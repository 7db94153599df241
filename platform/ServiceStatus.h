// The status line that a service manager shows for the task (systemd's
// STATUS=), built from the facts that the gateway reports, and the keep-alive
// rule of its watchdog. Both are plain values here; ServiceNotify.cpp sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/service.h"

namespace platform {

class ServiceStatus {
public:
    // Times: `nowMs` is calendar time in milliseconds, `steadyMs` a monotonic
    // clock in milliseconds.
    void cycleBegins(std::int64_t slotTime, std::int64_t nowMs, std::int64_t steadyMs);
    void step(host::CycleStep step);
    // Both give the status text to send now.
    std::string databaseLost(std::string_view errorText, std::int64_t nowMs);
    std::string cycleEnds(std::int64_t nextSlotTime, std::int64_t steadyMs);
    // The TM server's calls: one that got no answer makes the server lost
    // (the text to send is given once, when it becomes lost); one that got an
    // answer makes it found again.
    std::optional<std::string> telemetryLost(std::string_view why, std::int64_t nowMs);
    void telemetryAnswered();

    // The status text as it stands.
    std::string text() const;

private:
    struct Loss {
        std::int64_t sinceMs = 0;
        std::string lastError;
    };
    struct Counts {
        int statements = 0, failed = 0;
        long rows = 0, written = 0, refused = 0;
    };

    std::string losses() const;

    std::optional<Loss> database_, telemetry_;
    bool lostInStatement_ = false;  // a loss was reported since the last statement step
    bool running_ = false;
    std::int64_t slotTime_ = 0, lateMs_ = 0, beganSteadyMs_ = 0, durationMs_ = 0, nextSlot_ = 0;
    Counts counts_;
    bool haveCycle_ = false;
};

// The calendar time `seconds` as "HH:MM:SS UTC", with the date in front when
// `withDate`.
std::string utcTime(std::int64_t seconds, bool withDate = false);

// A text from outside (code page 1251) as one short line of UTF-8.
std::string statusLine(std::string_view text, std::size_t limit = 160);

// When a watchdog asks for keep-alives: every half of its interval.
class WatchdogRule {
public:
    // From WATCHDOG_USEC and WATCHDOG_PID as the service manager sets them;
    // off when the interval is missing, zero or malformed, or the watchdog is
    // meant for another process.
    static WatchdogRule fromEnvironment(const char* usec, const char* pid, long ownPid);
    bool enabled() const { return halfMs_ > 0; }
    // Whether a keep-alive is due at `steadyMs`; counts it as sent when it is.
    bool due(std::int64_t steadyMs);
    std::int64_t halfIntervalMs() const { return halfMs_; }

private:
    std::int64_t halfMs_ = 0;
    std::optional<std::int64_t> lastMs_;
};

// The status of the TM server's calls, for the TM client: `answered` false
// with the reason when a call got no answer.
void noteTelemetryCall(bool answered, const char* why);

// Sends one notification (newline-separated assignments) to NOTIFY_SOCKET,
// without waiting: false when nobody listens or the message was dropped.
bool notifyServiceManager(std::string_view assignments);

}  // namespace platform
