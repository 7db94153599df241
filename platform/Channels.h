// The three output channels (d_printf, m_printf, e_printf, declared in
// host/cordale.h) write to standard error. This header gives the other
// platform units the one charset decision that the channels also follow.
#pragma once

#include "platform/Charset.h"

namespace platform {

// The charset of console and channel texts (CDL_OUTPUT_CHARSET, UTF-8 unless
// set). Read once; a malformed value is reported once on the error channel.
OutputCharset outputCharset();

}  // namespace platform
