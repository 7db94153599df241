/*
 * Fills a GatewaySettings from the command line in two passes over the same arguments.
 * GatewayTask::run makes the first pass, fetches the template with the names it found, and only
 * then makes the second. Both look for options from argument 2 on, match them by prefix and let a
 * later one replace an earlier one; an argument that matches nothing is skipped. In the second
 * pass a field without an option keeps the value it had.
 */
#include "gateway/GatewaySettings.h"

#include <limits>

#include "common/TextRules.h"
#include "host/cordale.h"
#include "host/os.h"

namespace quillon {
namespace {

// True when `argument` begins with `prefix`, its letters in either case; the
// "-" or "/" must match exactly.
bool hasOption(std::string_view argument, std::string_view prefix) {
    // A longer argument still matches, and the caller takes what follows the prefix as the
    // option's value: "/fa.cfg" gives "a.cfg".
    if (argument.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upperAscii(argument[i]) != upperAscii(prefix[i])) return false;
    }
    return true;
}

std::string cutName(std::string_view text) {
    return std::string(text.substr(0, GatewaySettings::kNameLimit));
}

}  // namespace

std::string defaultTemplateFileName(std::string_view executablePath, std::string_view separators) {
    std::size_t slash = executablePath.find_last_of(separators);
    std::string_view fileName =
        slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
    fileName = fileName.substr(0, GatewaySettings::kNameLimit);
    // Only a to z are upper-cased: the file name's other bytes are code page
    // 1251 or UTF-8 and are left as they are.
    std::string upperName = "_";
    for (char c : fileName) upperName.push_back(upperAscii(c));

    std::string result;
    std::size_t from = 0;
    // The search resumes behind each match, so "quillon.exe.exe" gives "_QUILLON.CFG.CFG". The
    // append after the loop adds the tail, or the whole name when nothing matched.
    for (std::size_t at; (at = upperName.find(".EXE", from)) != std::string::npos; from = at + 4) {
        result.append(upperName, from, at - from);
        result += ".CFG";
    }
    result.append(upperName, from);
    return result;
}

std::int32_t leadingPeriod(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate as a negative number so that the lower bound fits, and stop
    // growing once past the bounds: the nearer bound is taken.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // "99999999999" stops at -9999999999 after ten digits, far inside 64 bits; the loop still
        // steps over the remaining digit.
        if (value > kLowest - 1) value = value * 10 - (text[i] - '0');
    }
    if (!negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < kLowest) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void GatewaySettings::readNames(int argc, char** argv, std::string_view executablePath) {
    // Needs argc of at least 2; GatewayTask::run returns earlier when there is no argument 1.
    pipeName = cutName(argv[1]);
    if (argc >= 3) {
        std::string_view second = argv[2];
        if (second.starts_with("\\\\")) machineName = cutName(second.substr(2));
    }
    configFileName = defaultTemplateFileName(executablePath, host::executablePathSeparators());
    for (int i = 2; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (hasOption(argument, "/f")) configFileName = std::string(argument.substr(2));
    }
}

void GatewaySettings::readOptions(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (hasOption(argument, "-p") || hasOption(argument, "/p")) {
            period = leadingPeriod(argument.substr(2));
        } else if (hasOption(argument, "-d") || hasOption(argument, "/d")) {
            connectString = std::string(argument.substr(2));
        } else if (hasOption(argument, "-ro") || hasOption(argument, "/ro")) {
            readOnly = true;
        }
    }
    // The period is kept as given, not raised to 1, and GatewayTask::runLoop then ends after a
    // single cycle. "-p" without digits gives 0 and comes here too.
    if (period < 1) {
        d_printf("Период запуска не может быть меньше 1 сек. Запрос будет выполнен один раз\n");
    }
}

}  // namespace quillon
