// What the client and the TM server simulator share: the pipe folder, the rule
// for trusting one, and the whole write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "Support.h"
#include "platform/Fd.h"
#include "platform/PipeFolder.h"
#include "tools/tmserver/Listen.h"

namespace {

using platform::PipeFolderVerdict;

struct VerdictCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    PipeFolderVerdict verdict;
};

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

class PipeFolderRule : public testing::TestWithParam<VerdictCase> {};

TEST_P(PipeFolderRule, TrustsOnlyTheUsersOrRootsFolderThatOthersCannotWrite) {
    const VerdictCase& c = GetParam();
    EXPECT_EQ(platform::judgePipeFolder(c.owner, S_IFDIR | c.mode, kUser), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, PipeFolderRule,
    testing::Values(VerdictCase{"own0700", kUser, 0700, PipeFolderVerdict::trusted},
                    VerdictCase{"own0775", kUser, 0775, PipeFolderVerdict::trusted},
                    VerdictCase{"rootsSharedGroupFolder", 0, 03770, PipeFolderVerdict::trusted},
                    VerdictCase{"ownWorldWritable", kUser, 0777, PipeFolderVerdict::othersWrite},
                    VerdictCase{"rootsStickyTmpLike", 0, 01777, PipeFolderVerdict::othersWrite},
                    VerdictCase{"anotherUsers", kOther, 0700, PipeFolderVerdict::otherOwner},
                    // The owner weighs more than the mode: one reason, the graver.
                    VerdictCase{"anotherUsersWorldWritable", kOther, 0777, PipeFolderVerdict::otherOwner}),
    [](const testing::TestParamInfo<VerdictCase>& p) { return std::string(p.param.name); });

class PipeFolderPath : public testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("RXL_PIPE_DIR");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
};

TEST_F(PipeFolderPath, TakesTheSettingThenTheRuntimeFolderThenTheEffectiveUsersOwn) {
    ::setenv("RXL_PIPE_DIR", "/srv/pipes", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(platform::pipeFolderPath(), "/srv/pipes");
    ::setenv("RXL_PIPE_DIR", "", 1);  // empty is unset
    EXPECT_EQ(platform::pipeFolderPath(), "/run/user/7/rexlink");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // The effective id, whose rights the kernel checks and whose folder the rule trusts.
    EXPECT_EQ(platform::pipeFolderPath(), "/tmp/rexlink-" + std::to_string(::geteuid()));
}

// A folder that the TM server makes for itself is one that its own user's
// client trusts, parents included.
TEST(PipeFolderOfTheServer, IsMadeSoThatTheClientTrustsIt) {
    testsupport::TempDir dir;
    const std::string folder = dir / "run/rexlink";
    const mode_t previous = ::umask(0);  // the mode must not hang on the caller's umask
    tmserver::makeFolder(folder);
    ::umask(previous);
    for (const std::string& made : {dir / "run", folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, platform::kPipeFolderMode) << made;
        EXPECT_EQ(platform::judgePipeFolder(st.st_uid, st.st_mode), PipeFolderVerdict::trusted) << made;
    }
}

// A non-blocking pipe that fills is waited on until it drains, not given up.
TEST(WriteAll, WaitsForAFullNonBlockingPipeToDrain) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    platform::Fd reader(ends[0]), writer(ends[1]);
    const std::string data(1 << 20, 'q');  // well past a pipe's buffer
    std::string got;
    std::thread drain([&] {
        int flags = ::fcntl(reader.get(), F_GETFL);
        ::fcntl(reader.get(), F_SETFL, flags & ~O_NONBLOCK);
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    const bool written = platform::writeAll(writer.get(), data);
    writer.reset();
    drain.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(got, data);
}

TEST(WriteAll, FailsWithTheSystemsReasonWhenNoOneCanRead) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::Fd reader(ends[0]), writer(ends[1]);
    reader.reset();
    std::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(platform::writeAll(writer.get(), "x"));
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
