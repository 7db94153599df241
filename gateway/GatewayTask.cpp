#include "gateway/GatewayTask.h"

#include <algorithm>
#include <exception>
#include <new>

#include "common/OperatorTexts.h"
#include "database/StatementBatch.h"
#include "gateway/ExportedTexts.h"
#include "host/cordale.h"
#include "host/os.h"
#include "template/TemplateExpansion.h"
#include "template/TemplateRetrieval.h"

namespace quillon {
namespace {

constexpr char kUsage[] =
    "Vantorel ODBC gateway\nUsage:\tQuillon.exe pipe_name [\\\\machine_name] <list_of_args>\n";

// The process monitor's two events and the server trace record: the host
// keeps their addresses, so they live in static storage for the whole process.
HostEvent readyEvent = nullptr;
HostEvent stopEvent = nullptr;
ServerTraceRecord traceRecord{};

constexpr int kPollMilliseconds = 100;
// Seconds into a slot during which its cycle may still start. With a period of 6 or less the
// remainder never exceeds 5, so no slot is skipped.
constexpr std::int64_t kLatestOffset = 5;

// A wait that reaches a slot boundary ends this long past it, never on it: a
// statement that reads the time in whole milliseconds and turns it into
// seconds through floating point (julianday('now') in SQLite) could take a
// time read on the boundary itself for the second before.
constexpr std::int64_t kPastBoundaryMilliseconds = 1;

// The wait before the next look at the clock: the poll, cut short to end at
// the next slot boundary when that comes first, so that a cycle starts on its
// boundary and not wherever the poll happens to fall.
int waitMilliseconds(std::int64_t nowMs, std::int32_t period) {
    if (period < 1) return kPollMilliseconds;
    const std::int64_t slotMs = std::int64_t{period} * 1000;
    const std::int64_t toBoundary = slotMs - nowMs % slotMs;
    if (toBoundary + kPastBoundaryMilliseconds <= kPollMilliseconds) {
        return static_cast<int>(toBoundary + kPastBoundaryMilliseconds);
    }
    // A whole poll that would end just on the boundary stops short of it.
    return static_cast<int>(
        std::min<std::int64_t>(kPollMilliseconds, toBoundary - kPastBoundaryMilliseconds));
}

// The slot of the cycle that the run loop will run next, for the service
// manager's status: the slot of `now` when it is new and still within its
// first seconds, else the one after it.
std::int64_t nextCycleSlotTime(std::int64_t now, std::int32_t period, std::int64_t lastSlot) {
    const std::int64_t slot = now / period;
    if (slot != lastSlot && now % period <= kLatestOffset) return slot * period;
    return (slot + 1) * period;
}

// Evaluates each field of the template on the TM server. An evaluation can
// take long, so each one first tells the service manager the task is alive.
class ServerFields {
public:
    explicit ServerFields(RxlHandle link) : link_(link) {}

    std::string_view operator()(const std::string& expression) {
        host::serviceAlive();
        return evaluateOnServer(link_, expression, value_);
    }

private:
    RxlHandle link_;
    char value_[256] = {};
};

}  // namespace

int GatewayTask::run(int argc, char** argv) {
    if (argc < 2) {
        host::writeStandardOutput(kUsage);
        return 0;
    }
    host::setErrorMode(1);
    cdlPmonLocalRegisterProcess(argc, argv, &readyEvent, &stopEvent);
    if (stopEvent == nullptr) {
        e_printf("Cannot create stop event!\n");
        shutDown();
        return 0;
    }
    settings_.readNames(argc, argv, host::executablePath());
    if (!fetchTemplate()) {
        shutDown();
        return 0;
    }
    settings_.readOptions(argc, argv);

    link_ = rxlConnect(settings_.machineName.c_str(), settings_.pipeName.c_str(), lpszServerTraceName, 0, 0);
    if (rxlIsConnected(link_) == 0) {
        e_printf("Невозможно соединиться с ТМ-сервером\n");
        shutDown();
        return 0;
    }
    m_printf("Установлено соединение с ТМ-сервером\n");

    try {
        openDatabase(database_, settings_.connectString, settings_.readOnly);
    } catch (const DatabaseError& error) {
        e_printf("%s", error.messageText().c_str());
        shutDown();
        return 0;
    }
    m_printf("Соединение с ODBC-базой данных установлено\n");
    m_printf("Период исполнения: %d сек.\n", settings_.period);

    strac_AllocServer(&traceRecord, host::currentProcessId(), 0, lpszServerTraceName, lpszServerTypeString);
    strac_SetServerState(&traceRecord, 1);
    if (readyEvent != nullptr) host::setEvent(readyEvent);

    runLoop();
    shutDown();
    return 0;
}

void GatewayTask::shutDown() {
    host::serviceStopping();
    database_.close();
    if (link_ != 0) rxlDisconnect(link_);
    link_ = 0;
    host::consoleFlush();
}

bool GatewayTask::fetchTemplate() {
    auto text = retrieveTemplate(settings_.machineName, settings_.pipeName, settings_.configFileName);
    if (!text) return false;
    queryTemplate_ = std::move(*text);
    return true;
}

void GatewayTask::runLoop() {
    const std::int32_t period = settings_.period;
    // Seconds from the same clock as the waits: one that lagged them could
    // still show the last second when a wait ends on a boundary.
    auto calendarSeconds = [] { return host::calendarTimeMilliseconds() / 1000; };
    if (period >= 1) lastSlot_ = calendarSeconds() / period;
    for (;;) {
        host::serviceAlive();
        if (host::keyWaiting()) {
            host::readKey();
            d_printf("Задача завершена по нажатию клавиши\n");
            return;
        }
        const int wait = waitMilliseconds(host::calendarTimeMilliseconds(), period);
        if (host::waitEvent(stopEvent, wait) == host::WaitResult::signalled) {
            d_printf("Задача завершена по внешнему требованию\n");
            return;
        }
        if (period >= 1) {
            const std::int64_t slot = calendarSeconds() / period;
            // Only equality counts: a clock set back makes an earlier slot new.
            if (slot == lastSlot_) continue;
            lastSlot_ = slot;
            // The lateness is read anew: a slot counts as seen from here on,
            // and whether its cycle still runs is a question of this moment.
            if (calendarSeconds() % period > kLatestOffset) continue;
        }
        host::serviceCycleBegins(period >= 1 ? lastSlot_ * period : host::calendarTime());
        runCycle();
        host::serviceCycleEnds(period >= 1 ? nextCycleSlotTime(host::calendarTime(), period, lastSlot_) : 0);
        if (period < 1) {
            d_printf("Задача завершена, так как заданный период исполнения < 1 сек.\n");
            return;
        }
    }
}

void GatewayTask::runCycle() {
    try {
        expandFields(queryTemplate_, batch_, ServerFields(link_));
        runStatementBatch(batch_, BatchTarget{database_, settings_.connectString, settings_.readOnly, link_});
    } catch (const std::bad_alloc&) {
        // Memory ran out outside a statement (building the batch or cutting
        // it): the cycle is given up, and the next one starts afresh.
        e_printf("%s", kOutOfMemoryText);
    } catch (const std::exception& error) {
        // No failure of a driver or a library ends the task: the cycle is
        // given up, and the next one starts afresh.
        e_printf("%s\n", error.what());
    } catch (...) {
        e_printf("%s\n", "An unknown exception ended the cycle");
    }
    host::consoleFlush();
}

}  // namespace quillon
