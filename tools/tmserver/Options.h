// The command line of tmserver and its help text.
#pragma once

#include <stdexcept>
#include <string>

#include "tools/tmserver/Faults.h"

namespace tmserver {

struct Options {
    std::string pipeName;  // empty: no Unix socket
    int tcpPort = -1;      // -1: no TCP listener; 0: a free port, named in the ready file
    std::string pointsFile;
    std::string logFile;  // empty: standard error
    std::string controlFile;
    std::string readyFile;
    std::string dumpFile;
    Faults faults;
    int protocol = 0;  // 0: versions 1 and 2, as the client offers; 1 or 2: that one only
    // Applied to the socket file and to the pipe folder at each start; empty or -1: left
    // as they are made.
    std::string socketGroup, folderGroup;
    int socketMode = -1, folderMode = -1;
    bool help = false;
};

// A command line that cannot be run; what() says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. "--name VALUE" and "--name=VALUE" are the
// same; the later of two like options counts. Throws UsageError on an unknown option, a
// missing or malformed value, a second pipe name, or (unless --help) nothing to listen on.
Options parseOptions(int argc, const char* const* argv);

// The text that --help prints: every option, file format, signal and log line.
std::string helpText();

}  // namespace tmserver
