// The operating-system services of host/os.h that need no state of their own.
#include <cctype>
#include <ctime>
#include <memory>
#include <string>

#include "host/cordale.h"
#include "host/os.h"
#include "platform/win32/Win32.h"

namespace host {
namespace {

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

void setErrorMode(unsigned mode) { ::SetErrorMode(mode); }

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::string executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return platform::wideToCp1251(path);
        }
        // Cut short: try a larger buffer.
        path.resize(path.size() * 2);
    }
}

std::string_view executablePathSeparators() { return "\\/"; }

std::int64_t calendarTimeMilliseconds() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // 100 ns ticks since 1601-01-01, 11,644,473,600 s before 1970-01-01.
    return ticks / 10'000 - 11'644'473'600'000;
}

// From the same clock as the milliseconds, so that a wait timed to end on a
// second's start finds that second begun.
std::int64_t calendarTime() { return calendarTimeMilliseconds() / 1000; }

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
// full path, upper-cased as the file system compares names.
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
    // which grants it all the same.
    DWORD waited = ::WaitForSingleObject(mutex.get(), INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        e_printf("Cannot lock the working directory: %s\n", platform::errorText(::GetLastError()).c_str());
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex.release());
    state_ = State::held;
}

WorkingDirectoryLock::~WorkingDirectoryLock() {
    if (handle_ == -1) return;
    HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

}  // namespace host
