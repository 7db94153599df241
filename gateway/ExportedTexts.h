// The two texts that the task exports under these names for the installation's
// tools. The task passes the buffers themselves and never writes them.
#pragma once

extern "C" {
extern char lpszServerTraceName[260];
extern char lpszServerTypeString[260];
}
