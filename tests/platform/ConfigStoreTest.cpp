// The configuration store: what a remote path may reach, and the local copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Support.h"
#include "host/configstore.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// A store with one pipe folder, a secret beside the store, and symbolic
// links that stay inside or lead out.
class ConfigStore : public testing::Test {
protected:
    // Lays out dir_ as three siblings: store/, work/ for local copies, and outside/ holding the
    // secret that no remote path may reach. The links exist before the store root is announced
    // through the environment, so each test starts from the same tree.
    void SetUp() override {
        store_ = dir_ / "store";
        work_ = dir_ / "work";
        fs::create_directories(store_ + "/TM_SERVER/PIPE1");
        fs::create_directories(dir_ / "outside");
        fs::create_directories(work_);
        writeFile(store_ + "/TM_SERVER/PIPE1/_Q.CFG", "select 1;\r\n");
        writeFile(dir_ / "outside/secret", "secret");
        // A relative target is resolved from the folder that holds the link, here TM_SERVER, so
        // this one leads to TM_SERVER/PIPE1 and stays inside.
        fs::create_directory_symlink("PIPE1", store_ + "/TM_SERVER/inside");
        // Counted from PIPE1, the three ".." go to TM_SERVER, then store, then dir_, so the target
        // is the secret itself.
        fs::create_symlink("../../../outside/secret", store_ + "/TM_SERVER/PIPE1/out");
        fs::create_symlink(dir_ / "outside/secret", store_ + "/TM_SERVER/PIPE1/absolute");
        fs::create_directory_symlink("../outside", store_ + "/escape");
        // An absolute target is not refused for being absolute. This link and the folder link
        // below name places within the store, and the cases expect both to work.
        fs::create_symlink(store_ + "/TM_SERVER/PIPE1/_Q.CFG", store_ + "/TM_SERVER/PIPE1/absolute-inside");
        fs::create_directory_symlink(store_ + "/TM_SERVER/PIPE1", store_ + "/TM_SERVER/absolute-folder");
        // A link to the store's own root counts as inside, so the refusal expected for it is "Is a
        // directory" and not "leads out of the store".
        fs::create_symlink(store_, store_ + "/TM_SERVER/PIPE1/the-store");
        ::setenv("CDL_CONFIG_ROOT", store_.c_str(), 1);
        ::unsetenv("CDL_REMOTE_ROOT");
    }
    void TearDown() override { ::unsetenv("CDL_CONFIG_ROOT"); }

    // Fetches `remote` into `local`; gives the result and the error text.
    std::pair<int, std::string> fetch(const std::string& remote, const std::string& local,
                                      const char* machine = ".") {
        char error[512] = "";
        CdlHandle handle = cdlConnect(machine, 0, error, sizeof error);
        // Failure to connect gives -1, apart from the 0 of a failed fetch, so a test that expects
        // a refused path does not pass because the store could not be opened.
        if (!handle) return {-1, error};
        int result = cdlFileGet(handle, remote.c_str(), local.c_str(), 60000, 0, 0, error, sizeof error);
        cdlDisconnect(handle);
        return {result, error};
    }

    // Gives bare names in the order the directory yields them, which is unspecified. The tests
    // therefore compare against an empty list or a single name.
    std::vector<std::string> workFiles() {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(work_)) names.push_back(entry.path().filename().string());
        return names;
    }

    testsupport::TempDir dir_;
    std::string store_, work_;
};

// `reason` need only occur somewhere in the error text, so the wording around it may change.
struct PathCase {
    const char* remote;
    const char* reason;  // empty: the fetch succeeds
};

TEST_F(ConfigStore, RemotePathsResolveOnlyBeneathTheStore) {
    // The remote side separates parts with backslashes, so a trailing or doubled one makes an
    // empty part, and '/' may not stand within a part. The '..' case that would land back in PIPE1
    // is refused too: the rule is about the part itself, not where the path ends up.
    const PathCase cases[] = {
        {"TM_SERVER\\PIPE1\\_Q.CFG", ""},
        {"TM_SERVER\\inside\\_Q.CFG", ""},
        {"TM_SERVER\\PIPE1\\..\\PIPE1\\_Q.CFG", "'..' part"},
        {"..\\outside\\secret", "'..' part"},
        {"TM_SERVER\\.\\PIPE1\\_Q.CFG", "'.' part"},
        {"\\TM_SERVER\\PIPE1\\_Q.CFG", "absolute"},
        {"/etc/passwd", "absolute"},
        {"C:\\TM_SERVER\\PIPE1\\_Q.CFG", "absolute"},
        {"TM_SERVER\\\\PIPE1\\_Q.CFG", "empty part"},
        {"TM_SERVER\\PIPE1\\", "empty part"},
        {"", "empty"},
        {"TM_SERVER\\PIPE1/../../../outside/secret", "holds '/'"},
        {"TM_SERVER\\PIPE1\\out", "leads out of the store"},
        {"TM_SERVER\\PIPE1\\absolute", "leads out of the store"},
        {"escape\\secret", "leads out of the store"},
        {"TM_SERVER\\PIPE1\\absolute-inside", ""},
        {"TM_SERVER\\absolute-folder\\_Q.CFG", ""},
        {"TM_SERVER\\PIPE1\\the-store", "Is a directory"},
        {"TM_SERVER\\PIPE1\\missing.cfg", "No such file or directory"},
        {"TM_SERVER\\PIPE1", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        std::string local = work_ + "/lastquery.sql";
        // The copy of an earlier successful case must go first, or the check for an empty work
        // folder would fail on it. Removing a file that is not there is no error.
        fs::remove(local);
        auto [result, error] = fetch(c.remote, local);
        if (*c.reason == '\0') {
            EXPECT_NE(result, 0) << error;
            EXPECT_EQ(readFile(local), "select 1;\r\n");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            // The whole folder is checked and not just `local`, so a temporary file left by a
            // refused fetch would show as well.
            EXPECT_TRUE(workFiles().empty());
        }
    }
}

TEST_F(ConfigStore, LocalCopyIsRenamedIntoPlaceWhole) {
    // 300 KiB with a zero byte at offset 1000: a copy that treated the content as a C string would
    // end there, and readFile would differ.
    std::string content(300 * 1024, 'x');
    content[1000] = '\0';
    writeFile(store_ + "/TM_SERVER/PIPE1/big.cfg", content);
    std::string local = work_ + "/lastquery.sql";
    writeFile(local, "old text");
    // A reader that holds the old file goes on seeing the old file whole.
    int reader = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    auto [result, error] = fetch("TM_SERVER\\PIPE1\\big.cfg", local);
    ASSERT_NE(result, 0) << error;
    EXPECT_EQ(readFile(local), content);
    // The name now belongs to a new file, while the descriptor keeps the old one alive. Had the
    // fetch rewritten the file in place, "old text" would be gone here.
    EXPECT_EQ(readFile("/dev/fd/" + std::to_string(reader)), "old text");
    ::close(reader);
    EXPECT_EQ(workFiles(), std::vector<std::string>{"lastquery.sql"});
}

TEST_F(ConfigStore, FailedFetchLeavesTheOldLocalFileAndNoTemporary) {
    std::string local = work_ + "/lastquery.sql";
    writeFile(local, "old text");
    auto [result, error] = fetch("TM_SERVER\\PIPE1\\missing.cfg", local);
    EXPECT_EQ(result, 0);
    // The text is compared whole: for a missing file it is the bare system message, with no path
    // or prefix.
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(readFile(local), "old text");
    EXPECT_EQ(workFiles(), std::vector<std::string>{"lastquery.sql"});
}

TEST_F(ConfigStore, RemotePathsHaveNoLengthLimit) {
    // Three parts of 200 characters and two separators make a remote path of 602 characters, while
    // each part stays below the 255 bytes that common Linux file systems allow for one name.
    std::string part(200, 'p');
    fs::create_directories(store_ + "/" + part + "/" + part);
    writeFile(store_ + "/" + part + "/" + part + "/" + part, "deep");
    std::string local = work_ + "/lastquery.sql";
    auto [result, error] = fetch(part + "\\" + part + "\\" + part, local);
    EXPECT_NE(result, 0) << error;
    EXPECT_EQ(readFile(local), "deep");
}

TEST_F(ConfigStore, ErrorTextFitsTheBufferGiven) {
    char error[8];
    std::memset(error, '#', sizeof error);
    CdlHandle handle = cdlConnect(".", 0, error, sizeof error);
    ASSERT_NE(handle, 0u);
    // The size passed is 5 although the array has 8 bytes. Four characters and the terminator fit,
    // which gives "No s", and the '#' at index 5 shows that nothing was written past the stated
    // size.
    EXPECT_EQ(cdlFileGet(handle, "TM_SERVER\\nothing", (work_ + "/x").c_str(), 60000, 0, 0, error, 5), 0);
    cdlDisconnect(handle);
    EXPECT_STREQ(error, "No s");
    EXPECT_EQ(error[5], '#');
}

TEST_F(ConfigStore, MachinesOtherThanThisOneAreFoldersBeneathTheRemoteRoot) {
    char error[512] = "";
    // "HOST" is well formed and is refused here only because SetUp cleared CDL_REMOTE_ROOT; the
    // same name connects further down once the root is set and holds its folder.
    const char* refused[] = {"", "..", "a/b", "HOST"};
    for (const char* machine : refused) {
        SCOPED_TRACE(machine);
        EXPECT_EQ(cdlConnect(machine, 0, error, sizeof error), 0u);
        EXPECT_NE(error[0], '\0');
    }
    fs::create_directories(dir_ / "remote/HOST/TM_SERVER/PIPE1");
    writeFile(dir_ / "remote/HOST/TM_SERVER/PIPE1/_Q.CFG", "remote");
    ::setenv("CDL_REMOTE_ROOT", (dir_ / "remote").c_str(), 1);
    // With the root set, a machine without a folder beneath it is still refused at connect.
    EXPECT_EQ(cdlConnect("OTHER", 0, error, sizeof error), 0u);
    std::string local = work_ + "/lastquery.sql";
    auto [result, text] = fetch("TM_SERVER\\PIPE1\\_Q.CFG", local, "HOST");
    EXPECT_NE(result, 0) << text;
    EXPECT_EQ(readFile(local), "remote");

    ::setenv("CDL_CONFIG_ROOT", (dir_ / "absent").c_str(), 1);
    // A missing store root is reported when connecting, before any file is asked for.
    EXPECT_EQ(cdlConnect(".", 0, error, sizeof error), 0u);
    EXPECT_NE(std::string(error).find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
