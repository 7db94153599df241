// The configuration server of the host services library: where the task
// fetches its query template from. Implemented in platform/ConfigStore.cpp
// (platform/win32/ConfigStore.cpp on Windows).
#pragma once

#include <cstdint>

extern "C" {

// A connection to a configuration server; 0 means none. Owned by the caller
// from cdlConnect until cdlDisconnect.
using CdlHandle = std::uintptr_t;

// Connects to the configuration server of `machineName`. Returns 0 on failure,
// with the reason in `errorText` (at most errorSize - 1 characters and a NUL).
CdlHandle cdlConnect(const char* machineName, int reserved, char* errorText, int errorSize);

// Copies the remote file `remotePath` (parts separated by '\') into the local
// file `localName`, which appears whole or not at all: on failure a local file
// of that name is left as it was. Nonzero on success; 0 on failure, with the
// reason in `errorText`.
int cdlFileGet(CdlHandle handle, const char* remotePath, const char* localName, int timeoutMs, int reserved1,
               int reserved2, char* errorText, int errorSize);

// Ends the connection made by cdlConnect; the handle is not to be used again.
void cdlDisconnect(CdlHandle handle);

}  // extern "C"
