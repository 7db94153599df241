// tmserver: a TM server simulator that speaks the wire protocol, for tests and demos.
#include <cstdio>
#include <exception>

#include "tools/tmserver/Options.h"
#include "tools/tmserver/Server.h"

int main(int argc, char** argv) {
    tmserver::Options options;
    try {
        options = tmserver::parseOptions(argc, argv);
    } catch (const tmserver::UsageError& error) {
        std::fprintf(stderr, "tmserver: %s\nTry 'tmserver --help'.\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(tmserver::helpText().c_str(), stdout);
        return 0;
    }
    try {
        return tmserver::runServer(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tmserver: %s\n", error.what());
        return 1;
    }
}
