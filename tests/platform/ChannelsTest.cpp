// The three channels as a journal or a terminal sees them: tags at line
// starts, code page 1251 turned into UTF-8, nothing else added.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "Support.h"

namespace {

using testsupport::Probe;

// What the probe's channel calls give, with and without tags.
const std::string kUtf8Plain = "detail\nmessage\nerr \xD0\x90\xD0\xB1\xD0\xB2 7\ntail";
const std::string kUtf8Tagged = "<7>detail\n<6>message\n<3>err \xD0\x90\xD0\xB1\xD0\xB2 7\n<6>tail";

struct ChannelCase {
    const char* name;
    std::vector<std::string> environment;
    std::string expected;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelOutput : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelOutput, WritesTextAsFormattedWithTagsOnlyWhenAsked) {
    Probe probe("channels", {GetParam().environment});
    ASSERT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.error(), GetParam().expected);
    EXPECT_EQ(probe.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ChannelOutput,
    testing::Values(
        ChannelCase{"defaults", {}, kUtf8Plain},
        ChannelCase{"tags", {"CDL_CHANNEL_TAGS=1"}, kUtf8Tagged},
        ChannelCase{"tagsOff", {"CDL_CHANNEL_TAGS=0"}, kUtf8Plain},
        ChannelCase{"utf8Spelled", {"CDL_OUTPUT_CHARSET=utf8"}, kUtf8Plain},
        ChannelCase{"cp1251", {"CDL_OUTPUT_CHARSET=CP1251", "CDL_CHANNEL_TAGS=1"},
                    "<7>detail\n<6>message\n<3>err \xC0\xE1\xE2 7\n<6>tail"},
        // JOURNAL_STREAM inherited from a service whose stream this is not.
        ChannelCase{"foreignJournal", {"JOURNAL_STREAM=1:1"}, kUtf8Plain},
        ChannelCase{"malformedTags", {"CDL_CHANNEL_TAGS=yes"},
                    "CDL_CHANNEL_TAGS=yes is not understood; using 0\n" + kUtf8Plain},
        ChannelCase{"malformedCharset", {"CDL_OUTPUT_CHARSET=KOI8-R", "CDL_CHANNEL_TAGS=1"},
                    "<3>CDL_OUTPUT_CHARSET=KOI8-R is not understood; using UTF-8\n" + kUtf8Tagged}),
    [](const testing::TestParamInfo<ChannelCase>& p) { return std::string(p.param.name); });

TEST(ChannelOutput, TagsWhenStandardErrorIsTheJournalStream) {
    int stream[2];
    ASSERT_EQ(::pipe2(stream, O_CLOEXEC), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(stream[1], &st), 0);
    std::string journal = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

    Probe probe("channels", {{journal}, -1, false, stream[1]});
    ::close(stream[1]);
    EXPECT_EQ(probe.finish(), 0);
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
    EXPECT_EQ(records,
              "<6>open line\n<7>row 1 *\n<3> and its end\n<7>two\n<7>lines\n<7>row 2 \n");
    ::close(stream[0]);
}

}  // namespace
