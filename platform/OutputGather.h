// Standard output and standard error, gathered into larger writes when they
// are not a terminal. A terminal gets every text at once, as it comes. A file,
// a pipe or the journal gets the texts of a short, fixed time in one write;
// nothing waits longer than that (a thread of its own writes it out even
// while the task is inside a long driver call), and everything gathered is
// written before the task waits, reads a key, tells the service manager
// anything, ends, or dies of a fatal signal.
#pragma once

#include <string_view>

namespace platform {

// Writes `text` on descriptor 1 or 2, gathered or at once as above.
void gatheredWrite(int descriptor, std::string_view text);

// Writes out everything gathered on both descriptors, now.
void flushGathered();

}  // namespace platform
