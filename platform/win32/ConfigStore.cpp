// The configuration server: a folder per machine (the store), from which
// cdlFileGet copies files named by '\'-separated remote paths.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/configstore.h"
#include "platform/Settings.h"
#include "platform/win32/StorePath.h"
#include "platform/win32/Win32.h"

namespace {

// Turns a machine name into a numbered connection to a folder and copies single files out of that
// folder to local names. cdlConnect finds the folder, checks that it opens as a directory and
// records it under a new handle number; cdlFileGet needs that number, and cdlDisconnect forgets
// it. A get copies the record out of the shared map, opens the remote file through checks that
// keep it beneath the folder, and writes it to a temporary file that is then moved over the local
// name. Failures travel back as a reason text, which ends in the caller's buffer.
struct Store {
    std::wstring folder;     // as configured, for opening beneath it
    std::wstring finalPath;  // as the system resolves it, for the containment check
};

// Held only while the map or the counter is touched, not during file work, so a slow copy does not
// hold up other connections.
std::mutex storesLock;
std::map<CdlHandle, Store> stores;  // guarded by storesLock
CdlHandle nextHandle = 1;           // guarded by storesLock

// Always returns false, so that a caller can report and return in one statement. The text is cut
// to fit and ends in a null: an errorSize of 8 keeps 7 characters. Without a buffer, or with a
// size of 0 or less, the reason is dropped.
bool fail(char* errorText, int errorSize, const std::string& why) {
    if (errorText && errorSize > 0) {
        std::size_t n = std::min(why.size(), static_cast<std::size_t>(errorSize - 1));
        std::memcpy(errorText, why.data(), n);
        errorText[n] = '\0';
    }
    return false;
}

std::string defaultConfigRoot() {
    auto data = platform::settingText("ProgramData");
    return (data ? *data : std::string("C:\\ProgramData")) + "\\cordale\\config";
}

// The folder that holds machine `machine`'s store, or the reason there is none.
std::optional<std::string> storeFolder(const char* machine, std::string& why) {
    if (!machine || !*machine) {
        why = "no machine name";
        return std::nullopt;
    }
    std::string_view name(machine);
    // "." means this computer; its store does not depend on CDL_REMOTE_ROOT.
    if (name == ".") return platform::settingText("CDL_CONFIG_ROOT").value_or(defaultConfigRoot());
    // The name becomes one folder level under the remote root, so it may hold no separator, no
    // drive or stream colon, and not be the step upwards. With a root of D:\stores, "plc1" gives
    // D:\stores\plc1.
    if (name.find_first_of("/\\:") != std::string_view::npos || name == "..") {
        why = "the machine name is not a plain name";
        return std::nullopt;
    }
    auto remoteRoot = platform::settingText("CDL_REMOTE_ROOT");
    if (!remoteRoot) {
        why = "no store is known for other machines (CDL_REMOTE_ROOT is not set)";
        return std::nullopt;
    }
    return *remoteRoot + "\\" + machine;
}

// The path by which the system knows an open file or folder, all links resolved.
std::wstring finalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        // On success the count leaves out the closing null and is below the buffer size; when the
        // buffer is too small it is the size needed, null included. So 300 for a buffer of 260
        // means another round with 301. The loop repeats because the path can change between two
        // calls.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
}

// Ordinal comparison that ignores case, independent of the user's locale.
bool sameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                          static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether `inner` lies beneath folder `outer` (both final paths).
bool beneath(const std::wstring& inner, const std::wstring& outer) {
    // An empty `outer` is what finalPathOf gives on failure; it contains nothing, so the check
    // then refuses.
    if (outer.empty() || inner.size() <= outer.size() + 1) return false;
    std::wstring_view prefix(inner.data(), outer.size());
    wchar_t next = inner[outer.size()];
    // An equal prefix is not enough: with C:\store as `outer`, C:\storeroom\a begins the same, but
    // its next character is "r" and not a separator. A drive's root already ends in the separator,
    // so there the next character belongs to the name.
    return sameName(prefix, outer) && (next == L'\\' || outer.back() == L'\\');
}

// Opens `relative` beneath the store. Every folder on the way and the file
// itself must be no reparse point (a link or junction), and the file that is
// opened must still lie in the store when all is resolved.
platform::Handle openBeneath(const Store& store, const std::string& relative, std::string& why) {
    // The walk starts below the store's folder, so the folder itself may be a link; finalPath was
    // taken with that link resolved.
    std::wstring path = store.folder;
    std::wstring parts = platform::cp1251ToWide(relative);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = parts.find(L'\\', start);
        path += L'\\';
        // Adds one level per round: for a\b.cfg first the folder a is looked at, then a\b.cfg. In
        // the last round `end` is npos and substr takes the rest.
        path += parts.substr(start, end == std::wstring::npos ? end : end - start);
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            why = platform::errorText(::GetLastError());
            return {};
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            why = "the remote path passes a reparse point";
            return {};
        }
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    // The walk above looked at names, which can come to mean something else before this open; the
    // checks that follow ask the opened handle instead. FILE_FLAG_OPEN_REPARSE_POINT opens a link
    // itself rather than its target, so that its attribute shows below. FILE_FLAG_BACKUP_SEMANTICS
    // lets a folder open, so that it gets its own message. Without FILE_SHARE_DELETE, nobody can
    // rename or delete the file during the copy.
    platform::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        why = platform::errorText(::GetLastError());
        return {};
    }
    if (!beneath(finalPathOf(file.get()), store.finalPath)) {
        why = "the remote path leads out of the store";
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        why = platform::errorText(::GetLastError());
        return {};
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        why = "the remote path names a folder";
        return {};
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = "the remote path passes a reparse point";
        return {};
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        why = "the remote path names no regular file";
        return {};
    }
    return file;
}

// A temporary file beside the local copy, removed unless it was moved.
class TemporaryFile {
public:
    // The file goes in the target's own folder, so that the final move is a rename within one
    // volume. For C:\data\a.cfg, process 1234 first tries C:\data\.a.cfg.1234-0.tmp. The counter
    // is shared by all threads, so two copies to the same target get different names.
    explicit TemporaryFile(const std::wstring& target) {
        auto slash = target.find_last_of(L"\\/");
        std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
        std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && !handle_; ++attempt) {
            path_ = folder + L"." + base + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(counter++) + L".tmp";
            // CREATE_NEW never takes over an existing file. A name already in use, such as one
            // left by an earlier process with the same number, leads to the next counter value;
            // another error ends the attempts.
            handle_.reset(::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!handle_ && ::GetLastError() != ERROR_FILE_EXISTS) break;
        }
        // An empty path means that there is nothing to delete; the destructor relies on it.
        if (!handle_) path_.clear();
    }
    ~TemporaryFile() {
        // Close before deleting: the file was opened with no sharing, so it cannot be deleted
        // while the handle is open.
        handle_.reset();
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    platform::Handle& handle() { return handle_; }
    const std::wstring& path() const { return path_; }
    // Called once the file has been moved, when the old name is no longer this object's to delete.
    void kept() { path_.clear(); }

private:
    std::wstring path_;
    platform::Handle handle_;
};

// Copies `source` into a new file that replaces `localName` only when whole.
bool copyInto(HANDLE source, const std::string& localName, char* errorText, int errorSize) {
    // Until the move succeeds an existing local file stays untouched, and each early return lets
    // the destructor remove the partial copy.
    std::wstring target = platform::cp1251ToWide(localName);
    TemporaryFile temporary(target);
    if (!temporary.handle()) {
        return fail(errorText, errorSize,
                    "cannot create the local copy: " + platform::errorText(::GetLastError()));
    }
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(source, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            return fail(errorText, errorSize,
                        "cannot read the file: " + platform::errorText(::GetLastError()));
        }
        // A successful read of 0 bytes is the end of the file; an empty source therefore gives an
        // empty local copy.
        if (got == 0) break;
        if (!platform::writeAll(temporary.handle().get(), std::string_view(chunk.data(), got))) {
            return fail(errorText, errorSize,
                        "cannot write the local copy: " + platform::errorText(::GetLastError()));
        }
    }
    // Closing reports a failed write-back on some file systems: check it.
    if (!::CloseHandle(temporary.handle().release())) {
        return fail(errorText, errorSize,
                    "cannot write the local copy: " + platform::errorText(::GetLastError()));
    }
    if (!::MoveFileExW(temporary.path().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return fail(errorText, errorSize,
                    "cannot put the local copy in place: " + platform::errorText(::GetLastError()));
    }
    temporary.kept();
    return true;
}

}  // namespace

extern "C" {

// Returns 0 on failure; real handle numbers start at 1.
CdlHandle cdlConnect(const char* machineName, int, char* errorText, int errorSize) {
    std::string why;
    auto folder = storeFolder(machineName, why);
    if (!folder) {
        fail(errorText, errorSize, why);
        return 0;
    }
    Store store;
    store.folder = platform::cp1251ToWide(*folder);
    while (store.folder.size() > 1 && (store.folder.back() == L'\\' || store.folder.back() == L'/')) {
        store.folder.pop_back();
    }
    // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS. The handle serves only to check the
    // folder and resolve its path; it closes on return, so a connection keeps no folder open.
    platform::Handle handle(::CreateFileW(store.folder.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !::GetFileInformationByHandle(handle.get(), &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Opening something that is not a folder succeeds and leaves no error code, so one is
        // supplied for the message.
        DWORD error = handle ? ERROR_DIRECTORY : ::GetLastError();
        fail(errorText, errorSize, "the configuration store " + *folder + ": " + platform::errorText(error));
        return 0;
    }
    store.finalPath = finalPathOf(handle.get());
    std::lock_guard guard(storesLock);
    CdlHandle handleNumber = nextHandle++;
    stores.emplace(handleNumber, std::move(store));
    return handleNumber;
}

int cdlFileGet(CdlHandle handle, const char* remotePath, const char* localName, int, int, int,
               char* errorText, int errorSize) {
    // The timeout has nothing to bound here: the store is a local folder.
    std::string why;
    // A null remote path is treated as an empty one, and both arguments are checked before the
    // handle is looked up.
    auto relative = platform::storeRelativePath(remotePath ? remotePath : "", why);
    if (!relative) return fail(errorText, errorSize, why);
    if (!localName || !*localName) return fail(errorText, errorSize, "no local file name");

    Store store;
    {
        std::lock_guard guard(storesLock);
        auto found = stores.find(handle);
        if (found == stores.end())
            return fail(errorText, errorSize, "not connected to a configuration store");
        // Works on a copy, so the lock is released before the file work and a cdlDisconnect
        // meanwhile does not disturb this get.
        store = found->second;
    }
    platform::Handle source = openBeneath(store, *relative, why);
    if (!source) return fail(errorText, errorSize, why);
    return copyInto(source.get(), localName, errorText, errorSize) ? 1 : 0;
}

void cdlDisconnect(CdlHandle handle) {
    std::lock_guard guard(storesLock);
    // An unknown or already closed handle is ignored.
    stores.erase(handle);
}

}  // extern "C"
