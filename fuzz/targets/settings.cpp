// The command line: readNames and readOptions against a model of the argument
// grammar written apart from them, and the two helpers they build on.
//
// Input: NUL-separated texts; the first is the program's path, the others are
// arguments 1, 2, ... (an empty argument 1 when there is none).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "gateway/GatewaySettings.h"
#include "host/os.h"

// The folder separators of the system that the model below assumes.
std::string_view host::executablePathSeparators() { return "/"; }

namespace {

using quillon::GatewaySettings;

// Kept apart from the gateway's own blank test, so that a wrong set there shows up as a mismatch.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Isolates the digit run, drops leading zeros and judges overflow by length, where leadingPeriod
// clamps while it accumulates. Without digits the value stays 0, so "-x" gives 0.
std::int32_t modelPeriod(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string_view digits = text.substr(i, end - i);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    // Without leading zeros, eleven digits mean at least 10000000000, beyond either bound. Ten
    // digits reach at most 9999999999, which the 64-bit value below holds, so the clamp can wait
    // until the sum is complete.
    if (digits.size() > 10) {
        return negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    }
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::string modelDefaultName(std::string_view path) {
    std::string_view name = path;
    // The scan runs backwards to find the last "/". A path that ends in one leaves an empty name,
    // and the result is then "_" alone.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (path[i - 1] == '/') {
            name = path.substr(i);
            break;
        }
    }
    // The cut comes before the "_" is added, so the result can be 260 bytes long.
    if (name.size() > GatewaySettings::kNameLimit) name = name.substr(0, GatewaySettings::kNameLimit);
    std::string upper = "_";
    for (char c : name) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
    std::string result;
    std::size_t i = 0;
    while (i < upper.size()) {
        // Near the end compare sees fewer than four characters and so finds no match. A match
        // moves i past all four: "a.exe.exe" becomes "_A.CFG.CFG".
        if (upper.compare(i, 4, ".EXE") == 0) {
            result += ".CFG";
            i += 4;
        } else {
            result.push_back(upper[i++]);
        }
    }
    return result;
}

// An option in either form ("-" or "/") or, with `slashOnly`, the "/" form only.
bool isOption(std::string_view argument, std::string_view letters, bool slashOnly) {
    // The letters must be given in lower case, because only the argument is folded. This is a
    // prefix test: "-P30" matches "p" and leaves "30" for the caller to read.
    if (argument.size() < 1 + letters.size()) return false;
    if (argument[0] != '/' && (slashOnly || argument[0] != '-')) return false;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        if (lower(argument[1 + i]) != letters[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The two helpers get the raw input, NUL bytes included, which no argv text could bring them.
    FUZZ_CHECK(quillon::leadingPeriod(input) == modelPeriod(input));
    FUZZ_CHECK(quillon::defaultTemplateFileName(input, "/") == modelDefaultName(input));

    std::vector<std::string> texts;
    std::size_t from = 0;
    for (;;) {
        std::size_t at = input.find('\0', from);
        // Splitting at every NUL leaves none inside a text, so the C strings in argv are as long
        // as the strings the model reads. The input "q\0" gives "q" and an empty argument.
        texts.emplace_back(input.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    // readNames needs an argument 1, and an input without a NUL holds only the path.
    if (texts.size() < 2) texts.emplace_back();
    const std::string executable = texts[0];
    std::vector<std::string> arguments(texts.begin() + 1, texts.end());
    if (arguments.size() > 64) arguments.resize(64);

    // argv as the program receives it: its own name first, then the arguments,
    // in writable storage that the two passes must leave as it is.
    std::vector<std::string> storage{"quillon"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> before = storage;
    std::vector<char*> argv;
    // These pointers lead into the strings' own buffers, so storage must not grow or be reassigned
    // from here on.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    GatewaySettings settings;
    settings.readNames(argc, argv.data(), executable);
    FUZZ_CHECK(settings.pipeName == arguments[0].substr(0, GatewaySettings::kNameLimit));
    std::string machine = ".";
    // arguments[0] is argv[1], so index 1 here is argv[2], the only place a machine name is taken
    // from. The backslashes go before the cut, so up to 259 bytes after them are kept.
    if (arguments.size() >= 2 && arguments[1].starts_with("\\\\")) {
        machine = arguments[1].substr(2, GatewaySettings::kNameLimit);
    }
    FUZZ_CHECK(settings.machineName == machine);
    std::string configFile = modelDefaultName(executable);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // There is no break, because the last "/f" wins. "-f" does not count, hence the slash-only
        // form.
        if (isOption(arguments[i], "f", true)) configFile = arguments[i].substr(2);
    }
    FUZZ_CHECK(settings.configFileName == configFile);
    // readNames leaves the other fields at their defaults.
    const GatewaySettings defaults;
    FUZZ_CHECK(settings.period == defaults.period);
    FUZZ_CHECK(settings.connectString == defaults.connectString);
    FUZZ_CHECK(settings.readOnly == defaults.readOnly);

    settings.readOptions(argc, argv.data());
    std::int32_t period = defaults.period;
    std::string connect = defaults.connectString;
    bool readOnly = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // The three options differ in their first letter, so the order of these tests does not
        // matter.
        if (isOption(a, "p", false))
            period = modelPeriod(std::string_view(a).substr(2));
        else if (isOption(a, "d", false))
            connect = a.substr(2);
        else if (isOption(a, "ro", false))
            readOnly = true;
    }
    FUZZ_CHECK(settings.period == period);
    FUZZ_CHECK(settings.connectString == connect);
    FUZZ_CHECK(settings.readOnly == readOnly);
    // The second pass must leave the names found by the first as they were.
    FUZZ_CHECK(settings.pipeName == arguments[0].substr(0, GatewaySettings::kNameLimit));
    FUZZ_CHECK(settings.machineName == machine);
    FUZZ_CHECK(settings.configFileName == configFile);

    // A parser that wrote a terminator into argv to cut a name would fail here.
    FUZZ_CHECK(storage == before);
    return 0;
}
