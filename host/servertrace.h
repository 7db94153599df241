// The server trace registry of the host services library: the task's name,
// type and state, as the host shows them. Implemented in
// platform/ServerTrace.cpp (platform/win32/ServerTrace.cpp on Windows).
#pragma once

#include <cstdint>

extern "C" {

// The server trace record of a task: zero at start, filled by strac_AllocServer.
// The caller owns it; the host keeps a pointer to it, so it must live as long
// as the process.
struct ServerTraceRecord {
    std::uint32_t processId;
    std::int32_t state;
    char traceName[260];
    char typeText[260];
};

// Fills `record` with the process id, state 0 and the two names (cut to fit,
// always terminated). 1 on success; 0 for a null record.
int strac_AllocServer(ServerTraceRecord* record, std::uint32_t processId, int reserved, const char* traceName,
                      const char* typeText);

// Sets the state of `record` and tells the host. 1 on success, also when
// nobody listens; 0 for a null record.
int strac_SetServerState(ServerTraceRecord* record, int state);

}  // extern "C"
