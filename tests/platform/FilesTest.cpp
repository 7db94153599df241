// Local files and the working-directory lock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Support.h"
#include "host/files.h"

namespace {

TEST(LocalFile, ReadsAWholeExistingFileAndCreatesNone) {
    testsupport::TempDir dir;
    std::string name = dir / "lastquery.sql";
    // Opening a missing file gives null, and the check after it makes sure that the attempt did
    // not create one.
    EXPECT_EQ(host::LocalFile::openForReading(name), nullptr);
    EXPECT_FALSE(std::filesystem::exists(name));

    // The explicit length keeps the zero byte and the "c" after it; built from the bare literal
    // the string would end after 5 characters.
    std::string content("a;\r\nb\0c", 7);
    testsupport::writeFile(name, content);
    auto file = host::LocalFile::openForReading(name);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->length(), 7);
    std::string buffer(16, '#');
    // The read asks for 16 bytes and gives the 7 there are, so a short count is the normal end of
    // the file.
    EXPECT_EQ(file->read(buffer.data(), buffer.size()), 7);
    EXPECT_EQ(buffer.substr(0, 7), content);
    // Closes the file before it is deleted. The second delete then finds nothing and returns
    // false.
    file.reset();
    EXPECT_TRUE(host::deleteLocalFile(name));
    EXPECT_FALSE(host::deleteLocalFile(name));
}

// The lock is a file of mode 0600 in the working folder, there only while held.
class WorkingDirectoryLockTest : public ::testing::Test {
protected:
    // The lock file is made in the current folder, so each test moves into its own. The old folder
    // is kept for TearDown, which leaves dir_ before that member is destroyed.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        ::unsetenv("CDL_LOCK_TIMEOUT_MS");
    }
    std::string lockFile() const { return dir_ / ".lastquery.sql.lock"; }
    // Whether another open file description can take the lock file now.
    bool lockedByOther() const {
        // flock belongs to the open file description, so a second open in this same process
        // competes with the lock like another process would. A missing file counts as not locked.
        int other = ::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC);
        if (other < 0) return false;
        // errno is read before the close, which could change it. If the probe does get the lock,
        // that close gives it up again.
        bool busy = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
        return busy;
    }

    testsupport::TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(WorkingDirectoryLockTest, HoldsItsOwnFileWhileItLivesAndRemovesIt) {
    {
        host::WorkingDirectoryLock lock;
        EXPECT_EQ(lock.state(), host::WorkingDirectoryLock::State::held);
        EXPECT_TRUE(lockedByOther());
        struct stat st {};
        ASSERT_EQ(::stat(lockFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
    // The folder itself is never locked: another user's lock on it holds nothing up.
    int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder is locked through a separate description and stays so while the lock below is
    // taken.
    ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
    host::WorkingDirectoryLock lock;
    EXPECT_EQ(lock.state(), host::WorkingDirectoryLock::State::held);
    ::close(folder);
}

TEST_F(WorkingDirectoryLockTest, ALockFileThatOthersMayOpenIsNotUsed) {
    int planted = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(planted, 0);
    // The mode given to open is cut by the umask, so 0666 has to be set afterwards to be certain.
    ASSERT_EQ(::fchmod(planted, 0666), 0);
    ::close(planted);
    host::WorkingDirectoryLock lock;
    EXPECT_EQ(lock.state(), host::WorkingDirectoryLock::State::unavailable);
}

TEST_F(WorkingDirectoryLockTest, AHolderThatNeverLetsGoEndsTheWaitAtTheLimit) {
    int holder = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    // The holder's description is not the lock's own, so the two conflict within one process and
    // the wait runs its full 300 ms.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ::setenv("CDL_LOCK_TIMEOUT_MS", "300", 1);
    {
        host::WorkingDirectoryLock lock;
        EXPECT_EQ(lock.state(), host::WorkingDirectoryLock::State::abandoned);
    }
    // A holder that removes the file as it lets go: the waiter locks the new one.
    ::setenv("CDL_LOCK_TIMEOUT_MS", "60000", 1);
    // The file is unlinked while still locked and only then closed. A waiter that had the old file
    // open can therefore get a lock on a file without a name, and must notice this and start
    // again.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::unlink(lockFile().c_str());
        ::close(holder);
    });
    {
        host::WorkingDirectoryLock lock;
        EXPECT_EQ(lock.state(), host::WorkingDirectoryLock::State::held);
        // The check opens the lock file by name, so it is true only if the lock is on the file
        // that bears the name now, not on the unlinked one.
        EXPECT_TRUE(lockedByOther());
    }
    release.join();
}

}  // namespace
