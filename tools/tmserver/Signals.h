// The signals tmserver acts on, delivered as readable events for the poll loop.
#pragma once

#include <vector>

#include "tools/tmserver/Sys.h"

namespace tmserver {

class Signals {
public:
    // Blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 for the process and takes them
    // through a descriptor instead; ignores SIGPIPE, so that a client gone away gives a
    // failed write. Make it before anything else, so no signal finds its default action.
    // Throws SystemError.
    Signals();

    // Readable when a signal is waiting.
    int fd() const noexcept { return fd_.get(); }

    // The signals waiting now, in the order they came; empty when none.
    std::vector<int> take();

private:
    Fd fd_;
};

// The name of a signal, e.g. "SIGTERM".
const char* signalName(int number);

}  // namespace tmserver
