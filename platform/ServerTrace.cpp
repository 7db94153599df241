// The server trace registry: the record keeps what the task registered, and a
// service manager that listens is told the state.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/servertrace.h"
#include "platform/Charset.h"
#include "platform/ServiceStatus.h"

namespace {

void copyName(char (&target)[260], const char* source) {
    std::size_t n = source ? std::min(std::strlen(source), sizeof target - 1) : 0;
    if (n) std::memcpy(target, source, n);
    target[n] = '\0';
}

// A notify line ends at a line end: keep the names on one line.
std::string oneLine(const char* text) {
    std::string out = platform::cp1251ToUtf8(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

extern "C" {

int strac_AllocServer(ServerTraceRecord* record, std::uint32_t processId, int, const char* traceName,
                      const char* typeText) {
    if (!record) return 0;
    record->processId = processId;
    record->state = 0;
    copyName(record->traceName, traceName);
    copyName(record->typeText, typeText);
    return 1;
}

int strac_SetServerState(ServerTraceRecord* record, int state) {
    if (!record) return 0;
    record->state = state;
    std::string status = "STATUS=" + oneLine(record->traceName) + " (" + oneLine(record->typeText) +
                         "): state " + std::to_string(state);
    // Nobody listening is no failure of the record.
    (void)platform::notifyServiceManager(status);
    return 1;
}

}  // extern "C"
