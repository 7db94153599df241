// The console: the echo on standard output and the keyboard through the
// console input API.
#include <mutex>
#include <string>

#include "host/console.h"
#include "platform/Channels.h"
#include "platform/win32/Win32.h"

namespace {

// The echo is ours to buffer: line by line on a console, so an operator sees
// each row as it comes. Into a file or pipe it is written at once, as the
// channels are: when both streams are one file, its rows then stand among the
// channels' lines where they happened.
class ConsoleOutput {
public:
    ConsoleOutput() : handle_(::GetStdHandle(STD_OUTPUT_HANDLE)), console_(platform::isConsole(handle_)) {}
    ~ConsoleOutput() { flush(); }
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    void write(std::string_view text) {
        std::lock_guard guard(lock_);
        if (!console_) {
            writeNow(text);
            return;
        }
        buffer_ += text;
        auto end = buffer_.rfind('\n');
        if (end != std::string::npos) writeOut(end + 1);
    }

    void flush() {
        std::lock_guard guard(lock_);
        writeOut(buffer_.size());
    }

    // Unconverted bytes, after whatever the echo holds.
    void writeRaw(std::string_view text) {
        std::lock_guard guard(lock_);
        writeOut(buffer_.size());
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) (void)platform::writeAll(handle_, text);
    }

private:
    void writeOut(std::size_t count) {
        if (count == 0) return;
        writeNow(std::string_view(buffer_).substr(0, count));
        buffer_.erase(0, count);
    }

    void writeNow(std::string_view text) {
        // A closed or broken standard output loses the echo, nothing more.
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) {
            (void)platform::writeText(handle_, text, platform::outputCharset());
        }
    }

    std::mutex lock_;
    std::string buffer_;
    HANDLE handle_;
    bool console_;
};

ConsoleOutput& consoleOutput() {
    static ConsoleOutput output;
    return output;
}

// Standard input when it is a console; null otherwise (a service, a pipe, a
// file), and then no key is ever waiting.
HANDLE keyboard() {
    static const HANDLE input = [] {
        HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
        return platform::isConsole(h) ? h : nullptr;
    }();
    return input;
}

}  // namespace

bool platform::isKeyPress(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return false;
    if (record.Event.KeyEvent.uChar.UnicodeChar != 0) return true;
    switch (record.Event.KeyEvent.wVirtualKeyCode) {
    case 0:  // no key that the system could name
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL: return false;
    default: return true;
    }
}

namespace host {

void consoleWrite(std::string_view text) { consoleOutput().write(text); }

void consoleFlush() { consoleOutput().flush(); }

void writeStandardOutput(std::string_view text) { consoleOutput().writeRaw(text); }

bool keyWaiting() {
    HANDLE input = keyboard();
    if (!input) return false;
    // Other console events (focus, mouse, key releases) are read and dropped
    // so that they do not hide a key press behind them.
    for (;;) {
        INPUT_RECORD record;
        DWORD count = 0;
        if (!::PeekConsoleInputW(input, &record, 1, &count) || count == 0) return false;
        if (platform::isKeyPress(record)) return true;
        if (!::ReadConsoleInputW(input, &record, 1, &count)) return false;
    }
}

int readKey() {
    HANDLE input = keyboard();
    if (!input) return -1;
    for (;;) {
        INPUT_RECORD record;
        DWORD count = 0;
        if (!::ReadConsoleInputW(input, &record, 1, &count) || count == 0) return -1;
        if (!platform::isKeyPress(record)) continue;
        // A key without a character (an arrow) has no code of its own here.
        const wchar_t character = record.Event.KeyEvent.uChar.UnicodeChar;
        if (character == 0) return 0;
        return static_cast<unsigned char>(platform::wideToCp1251(std::wstring(1, character))[0]);
    }
}

}  // namespace host
