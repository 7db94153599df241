// The task's settings, all taken from its command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

struct GatewaySettings {
    // Names and paths are cut to this many bytes.
    static constexpr std::size_t kNameLimit = 259;

    std::string pipeName;
    std::string machineName = ".";
    std::string configFileName;
    std::int32_t period = 60;
    std::string connectString = "DSN=MERID2ODBC;UID=;PASS=;";
    bool readOnly = false;

    // Takes the pipe name (argument 1, required), the machine name (argument 2
    // when it begins with two backslashes) and the template file name (the
    // default built from `executablePath`, or the last "/f" option).
    // Writes nothing and cannot fail.
    void readNames(int argc, char** argv, std::string_view executablePath);

    // Takes the period, the connection string and the read-only choice; warns on
    // the detail channel when the period is below 1. Cannot fail.
    void readOptions(int argc, char** argv);
};

// "_" and the upper-cased file name of `executablePath`, with every ".EXE"
// replaced by ".CFG": Quillon.exe gives _QUILLON.CFG.
std::string defaultTemplateFileName(std::string_view executablePath, std::string_view separators);

// The number at the start of `text`: blanks, an optional sign, decimal digits;
// 0 without digits, and the nearer bound beyond the signed 32-bit range.
std::int32_t leadingPeriod(std::string_view text);

}  // namespace quillon
