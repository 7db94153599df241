// The server trace registry: the record keeps what the task registered. The
// installation's tools read the trace name and type from the exported texts.
#include <algorithm>
#include <cstring>

#include "host/servertrace.h"

namespace {

void copyName(char (&target)[260], const char* source) {
    std::size_t n = source ? std::min(std::strlen(source), sizeof target - 1) : 0;
    if (n) std::memcpy(target, source, n);
    target[n] = '\0';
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
    return 1;
}

}  // extern "C"
