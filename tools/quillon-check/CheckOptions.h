// The command line of quillon-check: its own "--" options, and the gateway's
// arguments, which it reads with the gateway's own grammar.
#pragma once

#include <string>
#include <vector>

namespace quillon::check {

struct CheckOptions {
    enum class Database { none, queries, all };
    bool json = false;
    bool help = false;
    Database database = Database::none;
    // argv[0] and the gateway's arguments in their order, the period options
    // left out (the check runs one cycle whatever the period).
    std::vector<std::string> gatewayArguments;
    std::string error;  // a "--" option that is not known, or no pipe name
};

CheckOptions parseCheckOptions(int argc, char** argv);

// True when `argument` is a period option of the gateway ("-p" or "/p", the
// letter in either case), which the gateway reads before any other.
bool isPeriodOption(const std::string& argument);

extern const char kHelpText[];

}  // namespace quillon::check
