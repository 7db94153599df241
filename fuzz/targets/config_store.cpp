// The configuration store's path resolution: whatever remote path cdlFileGet
// is given, nothing outside the store is ever copied. A scratch store holds
// files, folders and symbolic links that point inside it and out of it (up a
// level, to an absolute path, to the root); beside it stand files whose
// content carries a marker. After every call the local copy is either the old
// one untouched (on failure, with a terminated reason that fits its buffer) or
// exactly one of the store's own files (on success), never anything with the
// marker, and no temporary file is left beside it.
//
// Built a second time as config_store_walk, with the openat2 system call
// answering ENOSYS (a seccomp filter), so that the store's walk for older
// kernels faces the same paths.
//
// Input: the first byte picks the error buffer's size; the rest, up to a NUL,
// is the remote path.
#include <dirent.h>
#include <ftw.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/support/Check.h"
#include "host/cordale.h"

namespace {

const char* const kMarker = "OUTSIDE-THE-STORE-7f3a";
const char* const kSentinel = "the local copy from before";

std::string scratch;
std::string localName;
std::set<std::string> insideContents;

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    FUZZ_CHECK(out.good());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void makeFolder(const std::string& path) { FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0); }
void makeLink(const std::string& target, const std::string& path) {
    FUZZ_CHECK(::symlink(target.c_str(), path.c_str()) == 0);
}

void inside(const std::string& path, const std::string& content) {
    writeFile(scratch + "/store/" + path, content);
    insideContents.insert(content);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeScratch() {
    if (!scratch.empty()) ::nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

#ifdef QUILLON_FUZZ_WITHOUT_OPENAT2
// From here on openat2 fails with ENOSYS, as on a kernel that lacks it; every
// other call goes through.
void refuseOpenat2() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    FUZZ_CHECK(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
    FUZZ_CHECK(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef QUILLON_FUZZ_WITHOUT_OPENAT2
    refuseOpenat2();
#endif
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillon-store-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    scratch = pattern;
    std::atexit(removeScratch);

    // Outside the store: a file beside it and a folder beside it.
    writeFile(scratch + "/outside.txt", std::string(kMarker) + " beside the store");
    makeFolder(scratch + "/outdir");
    writeFile(scratch + "/outdir/secret", std::string(kMarker) + " in a folder beside the store");
    makeFolder(scratch + "/work");

    const std::string store = scratch + "/store";
    makeFolder(store);
    makeFolder(store + "/TM_SERVER");
    makeFolder(store + "/TM_SERVER/PIPE1");
    inside("a.sql", "SELECT 1");
    inside("TM_SERVER/PIPE1/_QUILLON.CFG", "INSERT INTO t VALUES (%P1%)");
    inside("TM_SERVER/PIPE1/b", "");
    // Links that stay inside.
    makeLink("a.sql", store + "/in");
    makeLink("TM_SERVER", store + "/dirin");
    makeLink("../_QUILLON.CFG", store + "/TM_SERVER/PIPE1/self");  // dangling on purpose
    makeLink("../../a.sql", store + "/TM_SERVER/PIPE1/top");
    // Links that lead out.
    makeLink("../outside.txt", store + "/out");
    makeLink(scratch + "/outside.txt", store + "/abs");
    makeLink("..", store + "/up");
    makeLink("../outdir", store + "/od");
    makeLink("/", store + "/root");
    makeLink("../../../outside.txt", store + "/TM_SERVER/PIPE1/back");
    makeLink("../../../outdir/secret", store + "/TM_SERVER/PIPE1/deep");
    makeLink(".", store + "/TM_SERVER/here");  // a loop that stays inside
    FUZZ_CHECK(::mkfifo((store + "/fifo").c_str(), 0600) == 0);

    FUZZ_CHECK(::setenv("CDL_CONFIG_ROOT", store.c_str(), 1) == 0);
    localName = scratch + "/work/local";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const int kSizes[] = {512, 512, 64, 16, 2, 1};
    const int errorSize = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
    const std::string remote(reinterpret_cast<const char*>(data + 1), size - 1);

    writeFile(localName, kSentinel);

    // A block of exactly the size given, so that a reason written past it shows.
    std::vector<char> connectError(512, '\x7f');
    const CdlHandle handle = cdlConnect(".", 0, connectError.data(), static_cast<int>(connectError.size()));
    FUZZ_CHECK(handle != 0);

    auto errorText = std::make_unique<char[]>(static_cast<std::size_t>(errorSize));
    std::memset(errorText.get(), '\x7f', static_cast<std::size_t>(errorSize));
    const int got =
        cdlFileGet(handle, remote.c_str(), localName.c_str(), 5000, 0, 0, errorText.get(), errorSize);
    cdlDisconnect(handle);

    const std::string copy = readFile(localName);
    FUZZ_CHECK(copy.find(kMarker) == std::string::npos);
    if (got != 0) {
        FUZZ_CHECK(insideContents.count(copy) == 1);
    } else {
        FUZZ_CHECK(copy == kSentinel);
        FUZZ_CHECK(std::memchr(errorText.get(), '\0', static_cast<std::size_t>(errorSize)) != nullptr);
        if (errorSize > 1) FUZZ_CHECK(errorText[0] != '\0');  // a reason is given
    }
    // The local copy appears whole or not at all: nothing half-written stays.
    const std::vector<std::string> left = entries(scratch + "/work");
    FUZZ_CHECK(left.size() == 1 && left[0] == "local");
    return 0;
}
