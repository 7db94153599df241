// The host services library: process monitor, configuration server, server
// trace registry and the three output channels.
#pragma once

#include <cstdint>

#include "host/os.h"

extern "C" {

// Registers the process with the local process monitor. Fills `readyEvent`
// (may stay null: nobody waits for readiness) and `stopEvent` (null only when
// the monitor could not make one). The argument vector is not changed.
int cdlPmonLocalRegisterProcess(int argc, char** argv, HostEvent* readyEvent,
                                HostEvent* stopEvent);

using CdlHandle = std::uintptr_t;

// Connects to the configuration server of `machineName`. Returns 0 on failure,
// with the reason in `errorText` (at most errorSize - 1 characters and a NUL).
CdlHandle cdlConnect(const char* machineName, int reserved, char* errorText, int errorSize);

// Copies the remote file `remotePath` (parts separated by '\') into the local
// file `localName`, which appears whole or not at all. Nonzero on success; 0 on
// failure, with the reason in `errorText`.
int cdlFileGet(CdlHandle handle, const char* remotePath, const char* localName, int timeoutMs,
               int reserved1, int reserved2, char* errorText, int errorSize);

// Ends the connection made by cdlConnect.
void cdlDisconnect(CdlHandle handle);

// The server trace record of a task: zero at start, filled by strac_AllocServer.
// The host keeps a pointer to it, so it must live as long as the process.
struct ServerTraceRecord {
    std::uint32_t processId;
    std::int32_t state;
    char traceName[260];
    char typeText[260];
};

int strac_AllocServer(ServerTraceRecord* record, std::uint32_t processId, int reserved,
                      const char* traceName, const char* typeText);
int strac_SetServerState(ServerTraceRecord* record, int state);

// The three output channels: detail, message and error. Each call writes its
// text as formatted, nothing added. Texts from outside go only as "%s" values.
void d_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void m_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void e_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // extern "C"
