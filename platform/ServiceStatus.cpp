/*
 * Collects the facts of one cycle at a time and renders them as one line of text. cycleBegins
 * clears the counts, step raises them and cycleEnds fixes the duration and the next slot, in that
 * order; text then picks its wording from running_ and haveCycle_. Losses of the database and the
 * TM server are held apart from the cycle, so they outlast it and stand in front of the line until
 * an answer clears them. No lock is taken here, so concurrent callers must serialise themselves.
 */
#include "platform/ServiceStatus.h"

#include <cstdio>
#include <ctime>

#include "platform/Charset.h"

namespace platform {
namespace {

std::string seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// Rounds down rather than toward zero, so times before 1970 keep their own day: -1 gives (-1 -
// 86399) / 86400 = -1, where plain division would give 0.
std::int64_t dayOf(std::int64_t t) { return t >= 0 ? t / 86400 : (t - 86399) / 86400; }

}  // namespace

std::string utcTime(std::int64_t secondsSince1970, bool withDate) {
    std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    if (!::gmtime_r(&t, &parts)) return "?";
    char text[40];
    std::strftime(text, sizeof text, withDate ? "%Y-%m-%d %H:%M:%S UTC" : "%H:%M:%S UTC", &parts);
    return text;
}

std::string statusLine(std::string_view text, std::size_t limit) {
    std::string utf8 = cp1251ToUtf8(text);
    std::string out;
    bool blank = false;
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        // A run of control characters becomes a single space, and one at the start or end becomes
        // nothing, since the space is added only before a later character: "\na\r\nb\n" gives "a
        // b".
        if (u < 0x20 || u == 0x7F) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    if (out.size() > limit) {
        // The limit counts bytes and the dots come on top, so the result can reach limit + 3.
        // out[cut] is the first byte dropped; while it is a continuation byte, the cut moves back.
        std::size_t cut = limit;
        // Never in the middle of a character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "...";
    }
    return out;
}

void ServiceStatus::cycleBegins(std::int64_t slotTime, std::int64_t nowMs, std::int64_t steadyMs) {
    running_ = true;
    slotTime_ = slotTime;
    // Slots are in seconds, the clock in milliseconds; a cycle that begins ahead of its slot
    // counts as 0 late, not as negative.
    lateMs_ = std::max<std::int64_t>(0, nowMs - slotTime * 1000);
    beganSteadyMs_ = steadyMs;
    counts_ = {};
    lostInStatement_ = false;
}

void ServiceStatus::step(host::CycleStep step) {
    switch (step) {
    case host::CycleStep::statementDone:
        ++counts_.statements;
        database_.reset();
        break;
    case host::CycleStep::statementFailed:
        ++counts_.statements;
        ++counts_.failed;
        // The database answered, with an error of the statement's own.
        if (!lostInStatement_) database_.reset();
        break;
    case host::CycleStep::rowRead: ++counts_.rows; break;
    case host::CycleStep::valueWritten: ++counts_.written; break;
    case host::CycleStep::valueRefused: ++counts_.refused; break;
    }
    // The flag covers a single statement: a failure right after databaseLost keeps the loss, but a
    // later failure with no new report shows that the database answered, and ends it.
    if (step == host::CycleStep::statementDone || step == host::CycleStep::statementFailed) {
        lostInStatement_ = false;
    }
}

std::string ServiceStatus::databaseLost(std::string_view errorText, std::int64_t nowMs) {
    // A repeated report keeps the time of the first and replaces only the error text.
    if (!database_) database_ = Loss{nowMs, {}};
    database_->lastError = statusLine(errorText);
    lostInStatement_ = true;
    return text();
}

std::optional<std::string> ServiceStatus::telemetryLost(std::string_view why, std::int64_t nowMs) {
    const bool fresh = !telemetry_;
    if (fresh) telemetry_ = Loss{nowMs, {}};
    telemetry_->lastError = statusLine(why);
    if (!fresh) return std::nullopt;
    return text();
}

void ServiceStatus::telemetryAnswered() { telemetry_.reset(); }

std::string ServiceStatus::cycleEnds(std::int64_t nextSlotTime, std::int64_t steadyMs) {
    running_ = false;
    haveCycle_ = true;
    durationMs_ = steadyMs - beganSteadyMs_;
    nextSlot_ = nextSlotTime;
    return text();
}

std::string ServiceStatus::losses() const {
    std::string out;
    auto add = [&](const char* what, const Loss& loss) {
        out += what;
        out += " lost since " + utcTime(loss.sinceMs / 1000) +
               ", last error: " + (loss.lastError.empty() ? std::string("none given") : loss.lastError) +
               " | ";
    };
    if (database_) add("Database", *database_);
    if (telemetry_) add("TM server", *telemetry_);
    return out;
}

std::string ServiceStatus::text() const {
    std::string out = losses();
    if (running_) {
        out += "Cycle " + utcTime(slotTime_) + " running";
        return out;
    }
    if (!haveCycle_) {
        out += "No cycle yet";
        return out;
    }
    out += "Cycle " + utcTime(slotTime_) + ": statements " + std::to_string(counts_.statements) + " run, " +
           std::to_string(counts_.failed) + " failed; rows " + std::to_string(counts_.rows) +
           " read; values " + std::to_string(counts_.written) + " written, " +
           std::to_string(counts_.refused) + " refused; took " + seconds(durationMs_) + ", started " +
           seconds(lateMs_) + " late; next ";
    if (nextSlot_ > 0)
        out += utcTime(nextSlot_, dayOf(nextSlot_) != dayOf(slotTime_));
    else
        out += "none";
    return out;
}

WatchdogRule WatchdogRule::fromEnvironment(const char* usec, const char* pid, long ownPid) {
    WatchdogRule rule;
    auto number = [](const char* text) -> std::optional<long long> {
        if (!text || !*text) return std::nullopt;
        long long value = 0;
        for (const char* c = text; *c; ++c) {
            // Checking before multiplying keeps the value near 10^16 at most, well inside long
            // long.
            if (*c < '0' || *c > '9' || value > 1'000'000'000'000'000LL) return std::nullopt;
            value = value * 10 + (*c - '0');
        }
        return value;
    };
    auto interval = number(usec);
    if (!interval || *interval == 0) return rule;
    if (pid && *pid) {
        auto owner = number(pid);
        if (!owner || *owner != ownPid) return rule;
    }
    // Microseconds to milliseconds, halved: 30000000 gives 15000. The floor of 1 matters because 0
    // would read as disabled.
    rule.halfMs_ = std::max<std::int64_t>(1, *interval / 2000);
    return rule;
}

bool WatchdogRule::due(std::int64_t steadyMs) {
    if (!enabled()) return false;
    if (lastMs_ && steadyMs - *lastMs_ < halfMs_) return false;
    lastMs_ = steadyMs;
    return true;
}

}  // namespace platform
