// The ODBC declarations, in the order that each system's headers need. The
// Windows headers of sql.h take their basic types from windows.h, which must
// come first there; elsewhere the driver manager's headers stand alone.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <sql.h>
#include <sqlext.h>
