// quillon-check: one dry cycle of the gateway's template against the live TM
// server (and, when asked, the database), reported and never written.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "common/OperatorTexts.h"
#include "gateway/GatewaySettings.h"
#include "host/cordale.h"
#include "host/os.h"
#include "platform/Channels.h"
#include "tools/quillon-check/CheckOptions.h"
#include "tools/quillon-check/CheckRender.h"
#include "tools/quillon-check/DryCycle.h"

namespace {

void writeOut(const std::string& text) {
    const std::string converted = platform::convertForOutput(text, platform::outputCharset());
    std::fwrite(converted.data(), 1, converted.size(), stdout);
    std::fflush(stdout);
}

// The gateway's default template name comes from its own file name, so the
// check takes it from the gateway beside it, not from its own. A check started
// through a link looks beside the file that the link names.
std::string gatewayPath() {
    std::filesystem::path own = host::executablePath();
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(own, error);
    return ((error ? own : resolved).parent_path() / "quillon").string();
}

int check(int argc, char** argv) {
    using namespace quillon::check;
    const CheckOptions options = parseCheckOptions(argc, argv);
    if (options.help) {
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (!options.error.empty()) {
        std::fprintf(stderr, "quillon-check: %s\n\n%s", options.error.c_str(), kHelpText);
        return 2;
    }

    std::vector<std::string> arguments = options.gatewayArguments;
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int count = static_cast<int>(arguments.size());

    quillon::GatewaySettings settings;
    settings.readNames(count, pointers.data(), gatewayPath());
    settings.readOptions(count, pointers.data());

    const CheckReport report = runDryCycle(settings, options.database);
    writeOut(options.json ? renderJson(report) : renderTable(report));
    return report.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return check(argc, argv);
    } catch (const std::bad_alloc&) {
        e_printf("%s", quillon::kOutOfMemoryText);
        return 2;
    }
}
