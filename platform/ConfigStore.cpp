// The configuration server: a folder per machine (the store), from which
// cdlFileGet copies files named by '\'-separated remote paths.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/configstore.h"
#include "platform/ConfigStore.h"
#include "platform/Explanations.h"
#include "platform/Fd.h"
#include "platform/PipeFolder.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kDefaultConfigRoot = "/var/lib/cordale/config";

std::mutex storesLock;
std::map<CdlHandle, platform::Fd> stores;  // guarded by storesLock
CdlHandle nextHandle = 1;                  // guarded by storesLock

bool fail(char* errorText, int errorSize, const std::string& why) {
    if (errorText && errorSize > 0) {
        std::size_t n = std::min(why.size(), static_cast<std::size_t>(errorSize - 1));
        std::memcpy(errorText, why.data(), n);
        errorText[n] = '\0';
    }
    return false;
}

// The folder that holds machine `machine`'s store, or the reason there is none.
std::optional<std::string> storeFolder(const char* machine, std::string& why) {
    if (!machine || !*machine) {
        why = "no machine name";
        return std::nullopt;
    }
    std::string_view name(machine);
    if (name == ".") return platform::settingText("CDL_CONFIG_ROOT").value_or(kDefaultConfigRoot);
    if (name.find('/') != std::string_view::npos || name == "..") {
        why = "the machine name is not a plain name";
        return std::nullopt;
    }
    auto remoteRoot = platform::settingText("CDL_REMOTE_ROOT");
    if (!remoteRoot) {
        why = "no store is known for other machines (CDL_REMOTE_ROOT is not set)";
        return std::nullopt;
    }
    return *remoteRoot + "/" + machine;
}

// The parts of a remote path, joined with '/' for the system, or the reason
// the path is refused. Only plain names pass: nothing can climb out of the
// store or start anywhere but at its top.
std::optional<std::string> relativePath(std::string_view remote, std::string& why) {
    if (remote.empty()) {
        why = "the remote path is empty";
        return std::nullopt;
    }
    bool drive =
        remote.size() >= 2 && remote[1] == ':' && std::isalpha(static_cast<unsigned char>(remote[0]));
    if (remote.front() == '\\' || remote.front() == '/' || drive) {
        why = "the remote path is absolute";
        return std::nullopt;
    }
    std::string relative;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = remote.find('\\', start);
        std::string_view part = remote.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty())
            why = "the remote path has an empty part";
        else if (part == ".")
            why = "the remote path has a '.' part";
        else if (part == "..")
            why = "the remote path has a '..' part";
        else if (part.find('/') != std::string_view::npos)
            why = "a part of the remote path holds '/'";
        if (!why.empty()) return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += part;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return relative;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block us

// Without openat2: walk part by part and follow no symbolic link at all,
// which is stricter than needed but never leaves the store.
int openByWalk(int folder, const std::string& relative) {
    platform::Fd held;
    int current = folder;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
        if (slash == std::string::npos) {
            return platform::retryOnInterrupt(
                [&] { return ::openat(current, part.c_str(), kOpenFlags | O_NOFOLLOW); });
        }
        int next = platform::retryOnInterrupt(
            [&] { return ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (next < 0) return -1;
        held.reset(next);
        current = next;
        start = slash + 1;
    }
}

int openat2Beneath(int folder, const std::string& relative) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(platform::retryOnInterrupt(
        [&] { return ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how); }));
}

// The folder or file that a descriptor stands for, with every link resolved.
std::optional<std::string> realPathOf(int descriptor) {
    std::error_code error;
    const std::filesystem::path path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
    if (error || !path.is_absolute()) return std::nullopt;
    return path.string();
}

// A link that names a place in the store by its absolute path is refused by
// RESOLVE_BENEATH as one that leads out. Such a path is looked up following
// its links without opening what it reaches (O_PATH); when that lies in the
// store, it is opened beneath the store by its own path there, so that a
// change meanwhile can still not lead out.
int openThroughAbsoluteLinks(int folder, const std::string& relative) {
    platform::Fd found(
        platform::retryOnInterrupt([&] { return ::openat(folder, relative.c_str(), O_PATH | O_CLOEXEC); }));
    const auto store = realPathOf(folder);
    const auto reached = found ? realPathOf(found.get()) : std::nullopt;
    // Whatever cannot be looked up is still refused as leading out, as
    // openat2 said: that tells nothing of what lies outside.
    if (!store || !reached) {
        errno = EXDEV;
        return -1;
    }
    if (*reached == *store) return openat2Beneath(folder, ".");
    const std::string prefix = *store == "/" ? *store : *store + "/";
    if (reached->compare(0, prefix.size(), prefix) != 0) {
        errno = EXDEV;
        return -1;
    }
    return openat2Beneath(folder, reached->substr(prefix.size()));
}

// Opens `relative` beneath `folder`. Symbolic links that stay inside the store
// are followed; one that leads out fails with EXDEV (ELOOP without openat2).
int openBeneath(int folder, const std::string& relative) {
    const int fd = openat2Beneath(folder, relative);
    if (fd < 0 && errno == ENOSYS) return openByWalk(folder, relative);
    if (fd < 0 && errno == EXDEV) return openThroughAbsoluteLinks(folder, relative);
    return fd;
}

// A temporary file beside the local copy, removed unless it was renamed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) {
        auto slash = target.rfind('/');
        std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        path_ = folder + "." + base + ".XXXXXX";
        descriptor_.reset(::mkostemp(path_.data(), O_CLOEXEC));
        if (!descriptor_) path_.clear();
    }
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    platform::Fd& descriptor() { return descriptor_; }
    const std::string& path() const { return path_; }
    void kept() { path_.clear(); }

private:
    std::string path_;
    platform::Fd descriptor_;
};

// Copies `source` into a new file that replaces `localName` only when whole.
bool copyInto(int source, const std::string& localName, char* errorText, int errorSize) {
    TemporaryFile temporary(localName);
    if (!temporary.descriptor()) {
        return fail(errorText, errorSize, "cannot create the local copy: " + platform::errorText(errno));
    }
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = platform::retryOnInterrupt([&] { return ::read(source, chunk, sizeof chunk); });
        if (n < 0) return fail(errorText, errorSize, "cannot read the file: " + platform::errorText(errno));
        if (n == 0) break;
        if (!platform::writeAll(temporary.descriptor().get(),
                                std::string_view(chunk, static_cast<std::size_t>(n)))) {
            return fail(errorText, errorSize, "cannot write the local copy: " + platform::errorText(errno));
        }
    }
    // close reports a failed write-back on some file systems: check it.
    if (::close(temporary.descriptor().release()) != 0) {
        return fail(errorText, errorSize, "cannot write the local copy: " + platform::errorText(errno));
    }
    if (::rename(temporary.path().c_str(), localName.c_str()) != 0) {
        return fail(errorText, errorSize,
                    "cannot put the local copy in place: " + platform::errorText(errno));
    }
    temporary.kept();
    return true;
}

}  // namespace

extern "C" {

CdlHandle cdlConnect(const char* machineName, int, char* errorText, int errorSize) {
    std::string why;
    auto folder = storeFolder(machineName, why);
    if (!folder) {
        platform::explain("No configuration store is known for machine \"%s\": %s",
                          machineName ? machineName : "", why.c_str());
        fail(errorText, errorSize, why);
        return 0;
    }
    platform::Fd store(platform::retryOnInterrupt(
        [&] { return ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!store) {
        const int error = errno;
        platform::explain("The configuration store %s of machine \"%s\" cannot be opened: %s",
                          folder->c_str(), machineName, platform::errorText(error).c_str());
        errno = error;
        fail(errorText, errorSize, "the configuration store " + *folder + ": " + platform::errorText(errno));
        return 0;
    }
    // Used all the same, as before, but not without a word: what anyone may
    // change is no template an operator wrote.
    struct stat st {};
    if (::fstat(store.get(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
        platform::explain("Warning: others may write to the configuration store %s", folder->c_str());
    }
    std::lock_guard guard(storesLock);
    CdlHandle handle = nextHandle++;
    stores.emplace(handle, std::move(store));
    return handle;
}

int cdlFileGet(CdlHandle handle, const char* remotePath, const char* localName, int, int, int,
               char* errorText, int errorSize) {
    // The timeout has nothing to bound here: the store is a local folder.
    std::string why;
    auto relative = relativePath(remotePath ? remotePath : "", why);
    if (!relative) return fail(errorText, errorSize, why);
    if (!localName || !*localName) return fail(errorText, errorSize, "no local file name");

    platform::Fd source;
    {
        std::lock_guard guard(storesLock);
        auto store = stores.find(handle);
        if (store == stores.end())
            return fail(errorText, errorSize, "not connected to a configuration store");
        source.reset(openBeneath(store->second.get(), *relative));
    }
    if (!source) {
        int error = errno;
        if (error == EXDEV) return fail(errorText, errorSize, "the remote path leads out of the store");
        if (error == ELOOP) return fail(errorText, errorSize, "the remote path passes a symbolic link");
        return fail(errorText, errorSize, platform::errorText(error));
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fail(errorText, errorSize, platform::errorText(errno));
    if (S_ISDIR(st.st_mode)) return fail(errorText, errorSize, platform::errorText(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(errorText, errorSize, "the remote path names no regular file");
    // A local copy that is the fetched file itself would replace it, and the
    // reader's delete of its copy would then delete it from the store.
    struct stat local {};
    if (::stat(localName, &local) == 0 && local.st_dev == st.st_dev && local.st_ino == st.st_ino) {
        return fail(errorText, errorSize, "the local copy would be the fetched file itself");
    }
    // The rule of the TM server's pipe folder: this user's or root's, and
    // written by no one else.
    switch (platform::judgePipeFolder(st.st_uid, st.st_mode)) {
    case platform::PipeFolderVerdict::trusted: break;
    case platform::PipeFolderVerdict::otherOwner:
        platform::explain("Warning: the file %s of the configuration store belongs to another user",
                          remotePath);
        break;
    case platform::PipeFolderVerdict::othersWrite:
        platform::explain("Warning: others may write to the file %s of the configuration store", remotePath);
        break;
    }
    return copyInto(source.get(), localName, errorText, errorSize) ? 1 : 0;
}

void cdlDisconnect(CdlHandle handle) {
    std::lock_guard guard(storesLock);
    stores.erase(handle);
}

}  // extern "C"

std::optional<std::string> platform::configStoreFolder(const std::string& machineName) {
    std::string why;
    return storeFolder(machineName.c_str(), why);
}

void platform::anchorConfigStoreFolders() {
    for (const char* name : {"CDL_CONFIG_ROOT", "CDL_REMOTE_ROOT"}) {
        const auto folder = platform::settingText(name);
        if (!folder || folder->empty() || folder->front() == '/') continue;
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(*folder, error);
        if (!error) ::setenv(name, absolute.c_str(), 1);
    }
}
