/*
 * Feeds command lines to the settings reader and compares the fields and the channel output with
 * expected values. Command lines go through parse(), which resets the fake host, builds an argv,
 * reads the names and then the options, and returns the settings with the text the channels
 * received. The reset makes each warning belong to the command line at hand. File names derived
 * from the executable's path are checked directly, with the folder separators passed in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/GatewaySettings.h"
#include "tests/support/FakeHost.h"
#include "tests/support/Texts.h"

namespace quillon {
namespace {

struct Parsed {
    GatewaySettings settings;
    std::string channels;
};

// Takes the arguments by value, since it puts a program name in front of them. argv points into
// these strings, so the vector must not change once the pointers are taken; argc leaves out the
// closing null.
Parsed parse(std::vector<std::string> arguments, const std::string& executable = "/usr/bin/Quillon.exe") {
    fakehost::reset();
    arguments.insert(arguments.begin(), "quillon");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Parsed parsed;
    const int argc = static_cast<int>(arguments.size());
    parsed.settings.readNames(argc, argv.data(), executable);
    parsed.settings.readOptions(argc, argv.data());
    parsed.channels = fakehost::current().channels();
    return parsed;
}

// Compared with the whole channel text, so that a second warning or another message fails the test
// too.
const std::string kWarning = "d:" + std::string(testing::texts::kPeriodTooShort) + "|";

struct PeriodCase {
    std::vector<std::string> arguments;
    std::int32_t period;
};

TEST(Settings, PeriodOption) {
    // The number must stand in the same argument and is read up to the first character that does
    // not fit: "-p10s" gives 10, "-pabc" gives 0. The last option wins, numbers past 32 bits stop
    // at the nearest limit, and 60 stays when no option matches.
    const std::vector<PeriodCase> cases = {
        {{"P", "-p30"}, 30},
        {{"P", "-P30"}, 30},
        {{"P", "/p30"}, 30},
        {{"P", "/P30"}, 30},
        {{"P", "-p", "30"}, 0},
        {{"P", "-p"}, 0},
        {{"P", "-pabc"}, 0},
        {{"P", "-p0"}, 0},
        {{"P", "-p-5"}, -5},
        {{"P", "-p10s"}, 10},
        {{"P", "-p 45"}, 45},
        {{"P", "-period=5"}, 0},
        {{"P", "-p+7"}, 7},
        {{"P", "-p5", "-p9"}, 9},
        {{"P"}, 60},
        {{"P", "-p99999999999"}, 2147483647},
        {{"P", "-p-99999999999"}, -2147483647 - 1},
        {{"P", "-p2147483647"}, 2147483647},
        {{"P", "p30"}, 60},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse(c.arguments);
        std::string shown = c.arguments.back();
        EXPECT_EQ(parsed.settings.period, c.period) << shown;
        // A period below 1 is kept as given, not raised, and brings the warning.
        EXPECT_EQ(parsed.channels, c.period < 1 ? kWarning : "") << shown;
    }
}

TEST(Settings, ConnectionStringAndReadOnly) {
    EXPECT_EQ(parse({"P"}).settings.connectString, "DSN=MERID2ODBC;UID=;PASS=;");
    EXPECT_EQ(parse({"P", "-d"}).settings.connectString, "");
    EXPECT_EQ(parse({"P", "-dDSN=Plant"}).settings.connectString, "DSN=Plant");
    EXPECT_EQ(parse({"P", "/DDSN=A;UID=x", "-dDSN=B"}).settings.connectString, "DSN=B");
    for (const char* on : {"-ro", "/RO", "-rox", "/rO"})
        EXPECT_TRUE(parse({"P", on}).settings.readOnly) << on;
    for (const char* off : {"-r", "ro", "\\ro"}) EXPECT_FALSE(parse({"P", off}).settings.readOnly) << off;
    // The later test of "-r..." never shadows "-d" or "-p".
    EXPECT_EQ(parse({"P", "-ro", "-p5"}).settings.period, 5);
}

TEST(Settings, Names) {
    Parsed plain = parse({"PIPE1"});
    EXPECT_EQ(plain.settings.pipeName, "PIPE1");
    EXPECT_EQ(plain.settings.machineName, ".");
    EXPECT_EQ(plain.settings.configFileName, "_QUILLON.CFG");

    EXPECT_EQ(parse({"P", "\\\\HOST"}).settings.machineName, "HOST");
    EXPECT_EQ(parse({"P", "\\\\"}).settings.machineName, "");
    // The machine name counts only straight after the pipe name; the first argument is the pipe
    // name even when it begins with two backslashes.
    EXPECT_EQ(parse({"P", "-p5", "\\\\HOST"}).settings.machineName, ".");
    EXPECT_EQ(parse({"\\\\HOST"}).settings.pipeName, "\\\\HOST");
    // Argument 2 that is no machine name is still an option.
    EXPECT_EQ(parse({"P", "-p5"}).settings.period, 5);

    // Only '/' introduces the file option, so "-fNAME" leaves the default.
    EXPECT_EQ(parse({"P", "-fNAME"}).settings.configFileName, "_QUILLON.CFG");
    EXPECT_EQ(parse({"P", "/fname.sql"}).settings.configFileName, "name.sql");
    EXPECT_EQ(parse({"P", "/Fsub\\t.sql"}).settings.configFileName, "sub\\t.sql");
    EXPECT_EQ(parse({"P", "/f"}).settings.configFileName, "");
    EXPECT_EQ(parse({"P", "/fA", "/fB"}).settings.configFileName, "B");
    // A machine name in place 2 matches no option, and the period stays.
    EXPECT_EQ(parse({"P", "\\\\-p5"}).settings.period, 60);

    const std::string longName(300, 'x');
    EXPECT_EQ(parse({longName}).settings.pipeName, std::string(259, 'x'));
    // The two backslashes go before the cut: 300 characters after them still leave 259, where a
    // cut made first would leave 257.
    EXPECT_EQ(parse({"P", "\\\\" + longName}).settings.machineName, std::string(259, 'x'));
}

TEST(Settings, DefaultTemplateFileName) {
    // The last path part goes to upper case behind a '_', and each ".exe" in it becomes ".CFG",
    // wherever it stands: "a.exex" gives "_A.CFGX".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/Quillon.exe", "_QUILLON.CFG"},
        {"plant.gw.exe", "_PLANT.GW.CFG"},
        {"/x/a.exe.exe", "_A.CFG.CFG"},
        {"/usr/local/bin/quillon", "_QUILLON"},
        {"/x/y/QUILLON.Exe", "_QUILLON.CFG"},
        {"/x/.exe", "_.CFG"},
        {"/x/a.exex", "_A.CFGX"},
        {"/x/a.eexe", "_A.EEXE"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(defaultTemplateFileName(path, "/"), expected) << path;

    // Where a system also separates folders with '\\' and names drives, each
    // separator ends a folder; where it does not, '\\' is part of the name.
    const std::vector<std::pair<std::string, std::string>> windowsCases = {
        {"Z:\\plant\\bin\\quillon.exe", "_QUILLON.CFG"},
        {"C:/x\\y/Gw.EXE", "_GW.CFG"},
        {"\\\\host\\share\\a.exe", "_A.CFG"},
    };
    for (const auto& [path, expected] : windowsCases) {
        EXPECT_EQ(defaultTemplateFileName(path, "\\/"), expected) << path;
    }
    EXPECT_EQ(defaultTemplateFileName("Z:\\bin\\q.exe", "/"), "_Z:\\BIN\\Q.CFG");
}

}  // namespace
}  // namespace quillon
