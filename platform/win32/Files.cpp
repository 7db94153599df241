// Local files and the working folder's lock: host/files.h.
#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>

#include "host/channels.h"
#include "host/files.h"
#include "host/monitor.h"
#include "platform/Explanations.h"
#include "platform/win32/Win32.h"

namespace host {
namespace {

// How often a wait for the working folder's lock looks for a stop request.
constexpr DWORD kLockPollMs = 100;

class Win32LocalFile final : public LocalFile {
public:
    explicit Win32LocalFile(platform::Handle handle) : handle_(std::move(handle)) {}

    std::int64_t length() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_.get(), &size)) return -1;
        return static_cast<std::int64_t>(size.QuadPart);
    }

    std::int64_t read(char* buffer, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 30));
            DWORD got = 0;
            if (!::ReadFile(handle_.get(), buffer + done, chunk, &got, nullptr)) return -1;
            if (got == 0) break;
            done += got;
        }
        return static_cast<std::int64_t>(done);
    }

private:
    platform::Handle handle_;
};

}  // namespace

std::unique_ptr<LocalFile> LocalFile::openForReading(const std::string& name) {
    std::wstring wide = platform::cp1251ToWide(name);
    // Others may read, replace or delete the file meanwhile, as on a system
    // where an open file does not stand in their way.
    platform::Handle handle(::CreateFileW(wide.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return nullptr;
    return std::make_unique<Win32LocalFile>(std::move(handle));
}

bool deleteLocalFile(const std::string& name) {
    std::wstring wide = platform::cp1251ToWide(name);
    return ::DeleteFileW(wide.c_str()) != 0;
}

// A lock of the working directory: a named mutex whose name is the folder's
// full path, upper-cased as the file system compares names. Held, it is given
// back before its handle closes; only the thread that took it can give it
// back, so the task ends the lock on the thread that made it.
class WorkingDirectoryLock::Holding {
public:
    explicit Holding(platform::Handle mutex) : mutex_(std::move(mutex)) {}
    ~Holding() { ::ReleaseMutex(mutex_.get()); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    platform::Handle mutex_;
};

WorkingDirectoryLock::WorkingDirectoryLock() {
    std::wstring folder(MAX_PATH, L'\0');
    DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (n >= folder.size()) {
        folder.resize(n);
        n = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    }
    if (n == 0 || n >= folder.size()) {
        e_printf("Cannot lock the working directory: %s\n", platform::errorText(::GetLastError()).c_str());
        return;
    }
    folder.resize(n);
    // A kernel object's name holds no '\'.
    std::wstring name = L"Local\\quillon-folder-lock:";
    for (wchar_t c : folder) name += c == L'\\' ? L'/' : static_cast<wchar_t>(::towupper(c));
    platform::Handle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex) {
        e_printf("Cannot lock the working directory: %s\n", platform::errorText(::GetLastError()).c_str());
        return;
    }
    // A holder that ended without giving the lock back leaves it abandoned,
    // which grants it all the same. The wait is said once, and a stop request
    // ends it.
    HostEvent stop = nullptr;
    (void)cdlPmonLocalRegisterProcess(0, nullptr, nullptr, &stop);
    bool told = false;
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(mutex.get(), told ? kLockPollMs : 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
        if (waited != WAIT_TIMEOUT) {
            e_printf("Cannot lock the working directory: %s\n",
                     platform::errorText(::GetLastError()).c_str());
            return;
        }
        if (!told) {
            platform::explain("Waiting for another task of this working folder to give back its lock");
            told = true;
        }
        if (host::waitEvent(stop, 0) == WaitResult::signalled) {
            platform::explain("The wait for the lock of the working folder ended by a stop request");
            state_ = State::abandoned;
            return;
        }
    }
    holding_ = std::make_unique<Holding>(std::move(mutex));
    state_ = State::held;
}

WorkingDirectoryLock::~WorkingDirectoryLock() = default;

}  // namespace host
