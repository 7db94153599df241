// One dry cycle of the gateway's template: fetched, expanded with the live TM
// server's values, cut into statements, and with a database run inside a
// transaction that is always rolled back. Nothing is written to the TM server.
#pragma once

#include "gateway/GatewaySettings.h"
#include "tools/quillon-check/CheckOptions.h"
#include "tools/quillon-check/CheckReport.h"

namespace quillon::check {

// The name under which the check says hello to the TM server: the gateway's
// own trace name with the check's mark, so that the server's log tells them apart.
inline constexpr const char kClientName[] = "<ODBC-CHECK>";

// True when `text` holds bytes of 0x80 and above and all of them form UTF-8
// sequences: a template saved as UTF-8 rather than code page 1251.
bool looksLikeUtf8(const std::string& text);

// Runs the check. A failure that stops it is written on the error channel in
// the gateway's words and recorded in the report's failure.
CheckReport runDryCycle(const GatewaySettings& settings, CheckOptions::Database database);

}  // namespace quillon::check
