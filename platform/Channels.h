// The three output channels (d_printf, m_printf, e_printf, declared in
// host/cordale.h) write to standard error. This header gives the other
// platform units the one charset decision that the channels also follow.
#pragma once

#include <string_view>

#include "platform/Charset.h"

namespace platform {

// The charset of console and channel texts (CDL_OUTPUT_CHARSET, UTF-8 unless
// set). Read once; a malformed value is reported once on the error channel.
OutputCharset outputCharset();

// Whether `descriptor` is the journal's stream (JOURNAL_STREAM names it).
bool isJournalStream(int descriptor);

// Writes whole journal records of the console on standard output. When
// standard error is the same journal stream, a channel line that is still
// open is ended first, so that no record runs into another.
void writeConsoleRecords(std::string_view records);

}  // namespace platform
