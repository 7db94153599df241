// The console echo and the keyboard, in a probe process: standard output
// through a pipe, standard input a pseudo-terminal or /dev/null.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include "Support.h"
#include "platform/JournalEcho.h"

namespace {

using testsupport::Probe;

// The last piece of text has no line end and is not flushed by the probe, so it arrives only if
// normal process exit writes out what is still buffered.
TEST(Console, EchoIsConvertedKeptInOrderAndFlushedAtExit) {
    Probe probe("console", {});
    ASSERT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(),
              "\xD0\xA1\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0 1\npartial usage\nunflushed at exit");
}

// The expected bytes differ from the UTF-8 case only in the converted word; the ASCII text is the
// same in both code pages.
TEST(Console, EchoInCp1251IsUnchanged) {
    Probe probe("console", {{"CDL_OUTPUT_CHARSET=CP1251"}});
    ASSERT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "\xD1\xF2\xF0\xEE\xEA\xE0 1\npartial usage\nunflushed at exit");
}

TEST(Keyboard, NoKeyIsEverWaitingWithoutATerminal) {
    Probe probe("keyboard", {});
    // Waiting for this line first makes sure that the probe is already running its loop when the
    // signal comes. An earlier SIGTERM could end it before it prints anything.
    ASSERT_TRUE(probe.waitForOutput("no key at start cooked\n"));
    ::kill(probe.pid(), SIGTERM);
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "no key at start cooked\nstopped\n");
}

// A pseudo-terminal whose slave becomes the probe's controlling terminal.
class Terminal : public testing::Test {
protected:
    void SetUp() override {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process;
        // the probe is to have it.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        // The slave can be opened only after grantpt and unlockpt, in this order.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slaveName_ = ::ptsname(master_);
        // The test keeps its own descriptor on the slave, so the terminal and its mode outlive the
        // probe and can be read after it has exited.
        slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
    }
    void TearDown() override {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    // Only line buffering and echo are compared, the two flags that tell a cooked terminal from a
    // raw one.
    tcflag_t localModes() {
        termios mode{};
        ::tcgetattr(slave_, &mode);
        return mode.c_lflag & (ICANON | ECHO);
    }

    int master_ = -1, slave_ = -1;
    std::string slaveName_;
};

TEST_F(Terminal, KeyIsReadUnechoedAndTheModeIsGivenBack) {
    ASSERT_EQ(localModes(), static_cast<tcflag_t>(ICANON | ECHO));
    Probe probe("keyboard", {{}, slave_, true});
    // The key must not be sent before raw mode is on: a cooked terminal would echo it and hold it
    // back until a line end. The 107 expected below is the ASCII code of k.
    ASSERT_TRUE(probe.waitForOutput("no key at start raw\n")) << probe.output();
    ASSERT_EQ(::write(master_, "k", 1), 1);
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "no key at start raw\nkey 107\n");
    EXPECT_EQ(localModes(), static_cast<tcflag_t>(ICANON | ECHO));
    // Nothing came back to the terminal: the key was not echoed.
    pollfd p{master_, POLLIN, 0};
    // An echo would be readable on the master. The open slave also keeps poll from reporting a
    // hang-up, so 0 means that 50 ms passed with nothing to read.
    EXPECT_EQ(::poll(&p, 1, 50), 0);
}

// Standard input is a terminal, but not the probe's controlling one (it has
// none): no other job can own its foreground, so the keyboard is the task's.
TEST_F(Terminal, TerminalThatIsNotTheControllingOneStillGivesKeys) {
    Probe probe("keyboard", {{}, slave_, false});
    ASSERT_TRUE(probe.waitForOutput("no key at start raw\n")) << probe.output();
    ASSERT_EQ(::write(master_, "k", 1), 1);
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "no key at start raw\nkey 107\n");
    EXPECT_EQ(localModes(), static_cast<tcflag_t>(ICANON | ECHO));
}

// The mode must come back on the signal path too, or the user's shell would be left without echo
// after an interrupt.
TEST_F(Terminal, StopSignalEndsNormallyAndGivesTheModeBack) {
    Probe probe("keyboard", {{}, slave_, true});
    ASSERT_TRUE(probe.waitForOutput("raw\n")) << probe.output();
    ::kill(probe.pid(), SIGINT);
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "no key at start raw\nstopped\n");
    EXPECT_EQ(localModes(), static_cast<tcflag_t>(ICANON | ECHO));
}

}  // namespace

namespace {

struct EchoCase {
    const char* name;
    std::vector<std::string> writes;  // console texts; "FLUSH" ends a cycle
    std::vector<std::string> records;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class JournalEchoRecords : public testing::TestWithParam<EchoCase> {};

TEST_P(JournalEchoRecords, AreWholeLinesWithTheStarOnItsRow) {
    platform::JournalEcho echo;
    std::vector<std::string> records;
    for (const auto& text : GetParam().writes) {
        auto got = text == "FLUSH" ? echo.flush() : echo.take(text);
        records.insert(records.end(), got.begin(), got.end());
    }
    auto rest = echo.flush();
    records.insert(records.end(), rest.begin(), rest.end());
    EXPECT_EQ(records, GetParam().records);
}

// The row echo as the row mapping writes it: "\n", each column and a blank,
// "\n", and "*" for a written row.
INSTANTIATE_TEST_SUITE_P(
    Rows, JournalEchoRecords,
    testing::Values(
        EchoCase{"writtenRowsInOneCycle",
                 {"\n", "#TT ", "1 ", "\n", "*", "\n", "#TC ", "2 ", "\n", "*", "FLUSH"},
                 {"#TT 1 *", "#TC 2 *"}},
        EchoCase{
            "refusedRowKeepsItsLineAlone", {"\n", "#XX ", "\n", "\n", "#TT ", "\n", "*"}, {"#XX ", "#TT *"}},
        // The star that ends a cycle is given at the flush; the next cycle's
        // first line end belongs to it and makes no empty record.
        EchoCase{
            "starAcrossCycles", {"\n#TT 1 \n*", "FLUSH", "\n#TT 2 \n*", "FLUSH"}, {"#TT 1 *", "#TT 2 *"}},
        // A row cut short by a failed column read is given whole at the flush.
        EchoCase{"rowCutShort", {"\n#TT 1 ", "FLUSH", "\n#TT 2 \n"}, {"#TT 1 ", "#TT 2 "}},
        // A column text that begins with "*" is the row's own text.
        EchoCase{"columnWithAStar", {"\n*x \n"}, {"*x "}}, EchoCase{"nothingEchoed", {"FLUSH"}, {}}),
    [](const testing::TestParamInfo<EchoCase>& p) { return std::string(p.param.name); });

// What is whole is given at once: a written row at its star, a refused one
// when the next row begins; only the last refused row waits for the flush.
TEST(JournalEcho, GivesEachRowAsSoonAsItIsWhole) {
    platform::JournalEcho echo;
    EXPECT_EQ(echo.take("\n#TT 1 \n"), std::vector<std::string>{});
    EXPECT_EQ(echo.take("*"), std::vector<std::string>{"#TT 1 *"});
    EXPECT_EQ(echo.take("\n#XX 2 \n"), std::vector<std::string>{});
    EXPECT_EQ(echo.take("\n#XX 3 \n"), std::vector<std::string>{"#XX 2 "});
    EXPECT_EQ(echo.flush(), std::vector<std::string>{"#XX 3 "});
    EXPECT_EQ(echo.take("\n#TT 4 \n"), std::vector<std::string>{});
    EXPECT_EQ(echo.flush(), std::vector<std::string>{"#TT 4 "});
}

}  // namespace
