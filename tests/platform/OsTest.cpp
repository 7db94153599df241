// Local files and the working-directory lock.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "Support.h"
#include "host/os.h"

namespace {

TEST(LocalFile, ReadsAWholeExistingFileAndCreatesNone) {
    testsupport::TempDir dir;
    std::string name = dir / "lastquery.sql";
    // A file that does not exist gives null, and opening it for reading must not bring it into
    // being.
    EXPECT_EQ(host::LocalFile::openForReading(name), nullptr);
    EXPECT_FALSE(std::filesystem::exists(name));

    // Seven bytes with a zero at index 5, so the length and the read cannot rest on C string
    // handling.
    std::string content("a;\r\nb\0c", 7);
    testsupport::writeFile(name, content);
    auto file = host::LocalFile::openForReading(name);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->length(), 7);
    std::string buffer(16, '#');
    EXPECT_EQ(file->read(buffer.data(), buffer.size()), 7);
    EXPECT_EQ(buffer.substr(0, 7), content);
    // Lets go of the file first, so that the deletes work on a closed one; the second returns
    // false as the name is gone.
    file.reset();
    EXPECT_TRUE(host::deleteLocalFile(name));
    EXPECT_FALSE(host::deleteLocalFile(name));
}

TEST(WorkingDirectoryLock, HoldsTheCurrentFolderWhileItLives) {
    testsupport::TempDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Opens the folder anew for each check. flock conflicts between open file descriptions, even
    // inside one process, so a refused non-blocking attempt means that the lock is held.
    auto lockedByOther = [&] {
        int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool busy = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
        return busy;
    };
    {
        host::WorkingDirectoryLock lock;
        EXPECT_TRUE(lockedByOther());
    }
    EXPECT_FALSE(lockedByOther());
    // Leaves the temporary folder before `dir` is destroyed at the end of the test.
    std::filesystem::current_path(previous);
}

TEST(Os, ExecutablePathNamesThisProgram) {
    // Tied to the name of the test binary: renaming the build target breaks this line.
    EXPECT_EQ(std::filesystem::path(host::executablePath()).filename(), "platform_tests");
    EXPECT_EQ(host::currentProcessId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(Os, MillisecondClockIsTheCalendarClock) {
    // The seconds clock may lag the finer one by a tick, never lead it.
    const std::int64_t before = host::calendarTime();
    const std::int64_t ms = host::calendarTimeMilliseconds();
    const std::int64_t after = host::calendarTime();
    EXPECT_GE(ms / 1000, before);
    // If the fine clock has just reached 101000 ms while the seconds clock still says 100, then
    // 101 <= 100 + 1 holds.
    EXPECT_LE(ms / 1000, after + 1);
}

}  // namespace
