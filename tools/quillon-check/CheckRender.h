// The two forms of a check's report: a table for a person at a terminal, and
// JSON for scripts. Both give code page 1251 bytes, which the caller converts
// for the terminal as the gateway's channels do.
#pragma once

#include <string>
#include <string_view>

#include "tools/quillon-check/CheckReport.h"

namespace quillon::check {

// `text` with control bytes shown as escapes (\t, \r, \n, \xNN), so that a text
// from outside can neither break the table nor steer the terminal. Line ends
// are kept only when `keepLineEnds`.
std::string printable(std::string_view text, bool keepLineEnds = false);

// `text` as the body of a JSON string.
std::string jsonString(std::string_view text);

std::string renderTable(const CheckReport& report);
std::string renderJson(const CheckReport& report);

}  // namespace quillon::check
