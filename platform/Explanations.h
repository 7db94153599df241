// The platform's own explanation lines: why a service the gateway needs could
// not be used, written on the error channel just before the gateway's own
// failure message. Every such line goes through explain(), in one language
// (English), so that the operator's guide can list them all and a test can
// check that list against the code's calls.
#pragma once

namespace platform {

// Writes one explanation line (the format's text and a line end) on the error
// channel. Texts from outside go only as "%s" values.
void explain(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace platform
