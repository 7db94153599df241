// The three channels as a journal or a terminal sees them: tags at line
// starts, code page 1251 turned into UTF-8, nothing else added.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>

#include "Support.h"

namespace {

using testsupport::Probe;

// What the probe's channel calls give, with and without tags.
const std::string kUtf8Plain = "detail\nmessage\nerr \xD0\x90\xD0\xB1\xD0\xB2 %d\ntail";
const std::string kUtf8Tagged = "<7>detail\n<6>message\n<3>err \xD0\x90\xD0\xB1\xD0\xB2 %d\n<6>tail";

struct ChannelCase {
    const char* name;
    // NAME=value entries that are set for the probe process.
    std::vector<std::string> environment;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelOutput : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelOutput, WritesTextAsFormattedWithTagsOnlyWhenAsked) {
    Probe probe("channels", {GetParam().environment});
    ASSERT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.error(), GetParam().expected);
    // Everything belongs on standard error, so a channel that wrote to standard output would fail
    // here.
    EXPECT_EQ(probe.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ChannelOutput,
    testing::Values(ChannelCase{"defaults", {}, kUtf8Plain},
                    ChannelCase{"tags", {"CDL_CHANNEL_TAGS=1"}, kUtf8Tagged},
                    ChannelCase{"tagsOff", {"CDL_CHANNEL_TAGS=0"}, kUtf8Plain},
                    ChannelCase{"utf8Spelled", {"CDL_OUTPUT_CHARSET=utf8"}, kUtf8Plain},
                    ChannelCase{"cp1251",
                                {"CDL_OUTPUT_CHARSET=CP1251", "CDL_CHANNEL_TAGS=1"},
                                "<7>detail\n<6>message\n<3>err \xC0\xE1\xE2 %d\n<6>tail"},
                    // JOURNAL_STREAM inherited from a service whose stream this is not.
                    ChannelCase{"foreignJournal", {"JOURNAL_STREAM=1:1"}, kUtf8Plain},
                    ChannelCase{"malformedTags",
                                {"CDL_CHANNEL_TAGS=yes"},
                                "CDL_CHANNEL_TAGS=yes is not understood; using 0\n" + kUtf8Plain},
                    ChannelCase{
                        "malformedCharset",
                        {"CDL_OUTPUT_CHARSET=KOI8-R", "CDL_CHANNEL_TAGS=1"},
                        "<3>CDL_OUTPUT_CHARSET=KOI8-R is not understood; using UTF-8\n" + kUtf8Tagged}),
    [](const testing::TestParamInfo<ChannelCase>& p) { return std::string(p.param.name); });

TEST(ChannelOutput, TagsWhenStandardErrorIsTheJournalStream) {
    int stream[2];
    ASSERT_EQ(::pipe2(stream, O_CLOEXEC), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(stream[1], &st), 0);
    // The variable holds device:inode of the stream, which must match what fstat gives for
    // standard error. The foreignJournal case has a pair that does not match.
    std::string journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

    Probe probe("channels", {{journal}, -1, false, stream[1]});
    ::close(stream[1]);
    EXPECT_EQ(probe.finish(), 0);
    // This read ends only when no write end is left open, which is why the test closes its own
    // copy as soon as the probe has one and waits for the probe to exit.
    EXPECT_EQ(testsupport::readFile("/dev/fd/" + std::to_string(stream[0])), kUtf8Tagged);
    ::close(stream[0]);
}

TEST(ChannelOutput, OnTheJournalStreamEveryRecordIsWholeWithItsPriority) {
    int stream[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(stream[1], &st), 0);
    std::string journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

    Probe probe("journal", {{journal}, -1, false, stream[1], stream[1]});
    ::close(stream[1]);
    EXPECT_EQ(probe.finish(), 0);
    // The echo's record ends the channel's open line first; the rest of that
    // line comes as a record of its own, with the priority of its channel.
    std::string records;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stream[0], buffer, sizeof buffer)) > 0) {
        records.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(records, "<6>open line\n<7>row 1 *\n<3> and its end\n<7>two\n<7>lines\n<7>row 2 \n");
    ::close(stream[0]);
}

// Into files and pipes the texts are gathered into larger writes; each
// stream must still hold every line in the order it was written, and one
// file that holds both streams their order between them too.
struct GatherCase {
    const char* name;
    bool files;
    bool oneFile;
};

void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }

class GatheredOutput : public testing::TestWithParam<GatherCase> {};

TEST_P(GatheredOutput, EveryLineArrivesInOrder) {
    std::string channels, console, both;
    for (int i = 0; i < 20000; ++i) {
        channels += "e " + std::to_string(i) + "\n";
        console += "c " + std::to_string(i) + "\n";
        both += "e " + std::to_string(i) + "\nc " + std::to_string(i) + "\n";
    }
    testsupport::TempDir dir;
    const GatherCase& c = GetParam();
    if (!c.files) {
        Probe probe("many", {});
        ASSERT_EQ(probe.finish(), 0);
        EXPECT_TRUE(probe.error() == channels);
        EXPECT_TRUE(probe.output() == console);
        return;
    }
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = c.oneFile ? out : ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    {
        Probe probe("many", {{}, -1, false, err, out});
        ASSERT_EQ(probe.finish(), 0);
    }
    ::close(out);
    if (!c.oneFile) ::close(err);
    if (c.oneFile) {
        EXPECT_TRUE(testsupport::readFile(dir / "out") == both);
    } else {
        EXPECT_TRUE(testsupport::readFile(dir / "out") == console);
        EXPECT_TRUE(testsupport::readFile(dir / "err") == channels);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, GatheredOutput,
                         testing::Values(GatherCase{"pipes", false, false},
                                         GatherCase{"twoFiles", true, false},
                                         GatherCase{"oneFile", true, true}),
                         [](const testing::TestParamInfo<GatherCase>& p) {
                             return std::string(p.param.name);
                         });

// Reads `fd` until it holds `text`; the limit only bounds a probe that hangs.
bool readUntil(int fd, std::string& into, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (into.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// A line said before a call that blocks (a long database call, not a wait)
// is out while the call still blocks: the probe cannot end before the test
// lets it, so the lines cannot have come from its exit.
TEST(GatheredOutput, LinesGoOutWhileTheTaskIsBlockedInACall) {
    int input[2], error[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
    Probe probe("blocked", {{}, input[0], false, error[1]});
    ::close(input[0]);
    ::close(error[1]);
    std::string said;
    EXPECT_TRUE(probe.waitForOutput("said before the call\n")) << probe.output();
    EXPECT_TRUE(readUntil(error[0], said, "said before the call\n")) << said;
    ::close(input[1]);
    EXPECT_EQ(probe.finish(), 0);
    ::close(error[0]);
}

// A cycle that dies of a fault or an abort still leaves every line it said.
class CrashedOutput : public testing::TestWithParam<std::string> {};

TEST_P(CrashedOutput, KeepsEveryLineSaidBeforeTheCrash) {
    Probe probe(GetParam(), {});
    EXPECT_NE(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "row before the crash\n");
    EXPECT_EQ(probe.error().rfind("said before the crash\n", 0), 0u) << probe.error();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashedOutput, testing::Values("crash-segv", "crash-abort"),
                         [](const testing::TestParamInfo<std::string>& p) {
                             return p.param == "crash-segv" ? std::string("segv") : std::string("abort");
                         });

}  // namespace
