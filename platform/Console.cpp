// The console: the echo on standard output and the keyboard on standard input.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/console.h"
#include "platform/Channels.h"
#include "platform/Console.h"
#include "platform/Fd.h"
#include "platform/JournalEcho.h"
#include "platform/OutputGather.h"
#include "platform/Settings.h"

namespace {

enum class JournalEchoMode { none, debug, off };

// The echo into the journal is a platform setting (the unit's), never the
// gateway's: CDL_CONSOLE_ECHO=debug (the default) or off.
JournalEchoMode journalEchoMode() {
    if (!platform::isJournalStream(1)) return JournalEchoMode::none;
    auto text = platform::settingText("CDL_CONSOLE_ECHO");
    if (!text || *text == "debug") return JournalEchoMode::debug;
    if (*text == "off") return JournalEchoMode::off;
    platform::reportMalformedSetting("CDL_CONSOLE_ECHO", *text, "debug");
    return JournalEchoMode::debug;
}

// The echo is ours to buffer: line by line on a terminal, so an operator sees
// each row as it comes; into a file or pipe it is gathered with the channels'
// texts (platform/OutputGather.h). Into the
// journal it goes as whole records at debug priority, each as soon as it is
// whole, so that it stands among the channels' records where it belongs.
class ConsoleOutput {
public:
    ConsoleOutput() : terminal_(::isatty(1) == 1), journal_(journalEchoMode()) {}
    ~ConsoleOutput() { flush(); }
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    void write(std::string_view text) {
        if (journal_ == JournalEchoMode::off) return;
        // Most of the echo is ASCII, which needs no converting (and no copy).
        std::string convertedText;
        std::string_view converted = text;
        if (!platform::isAscii(text)) {
            convertedText = platform::convertForOutput(text, platform::outputCharset());
            converted = convertedText;
        }
        // Into a file or a pipe the echo keeps nothing of its own: the
        // gatherer takes it under its own lock.
        if (!terminal_ && journal_ == JournalEchoMode::none) {
            platform::gatheredWrite(1, converted);
            return;
        }
        std::lock_guard guard(lock_);
        if (journal_ == JournalEchoMode::debug) {
            writeRecords(echo_.take(converted));
            return;
        }
        buffer_ += converted;
        auto end = buffer_.rfind('\n');
        if (end != std::string::npos) writeOut(end + 1);
    }

    void flush() {
        std::lock_guard guard(lock_);
        if (journal_ == JournalEchoMode::debug) writeRecords(echo_.flush());
        writeOut(buffer_.size());
    }

private:
    static void writeRecords(const std::vector<std::string>& records) {
        if (records.empty()) return;
        std::string out;
        for (const auto& record : records) {
            out += "<7>";
            out += record;
            out += '\n';
        }
        platform::writeConsoleRecords(out);
    }

    void writeOut(std::size_t count) {
        platform::gatheredWrite(1, std::string_view(buffer_).substr(0, count));
        buffer_.erase(0, count);
    }

    std::mutex lock_;
    std::string buffer_;
    bool terminal_;
    JournalEchoMode journal_;
    platform::JournalEcho echo_;  // guarded by lock_
};

ConsoleOutput& consoleOutput() {
    static ConsoleOutput output;
    return output;
}

// The terminal mode of standard input for the life of the task: keys arrive
// one by one and are not echoed. Taken when the task registers with the
// process monitor, or when it first finds itself in the terminal's foreground,
// and given back when the process ends normally; the stop signals only set the
// stop event, so a stopped task also ends through here.
//
// A task in the background of its terminal (a shell's job after Ctrl+Z and
// bg) takes no key: reading one would stop it with SIGTTIN. When it comes back
// to the foreground, it takes its mode again, since the shell gives the
// terminal its own meanwhile.
class TerminalMode {
public:
    static TerminalMode& instance() {
        static TerminalMode mode;
        return mode;
    }
    // Whether a key on standard input is the task's to read now.
    bool keysAreOurs() {
        if (!terminal_) return false;
        if (!inForeground()) {
            foreground_ = false;
            return false;
        }
        if (!foreground_) {
            foreground_ = true;
            take();
        }
        return active_;
    }
    ~TerminalMode() {
        if (active_) (void)setMode(saved_);
    }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

private:
    TerminalMode() : terminal_(::isatty(0) == 1), group_(::getpgrp()) { (void)keysAreOurs(); }

    // A terminal that is not the controlling one has no foreground at all
    // (tcgetpgrp fails) and no job control to stop us: it is ours.
    bool inForeground() const {
        const pid_t foreground = ::tcgetpgrp(0);
        return foreground == -1 || foreground == group_;
    }

    // Sets the terminal's mode. In the background the call would stop the
    // task with SIGTTOU (the foreground may move away at any moment); with the
    // signal blocked it is made.
    static bool setMode(const termios& mode) {
        sigset_t ttou{};
        sigset_t before{};
        ::sigemptyset(&ttou);
        ::sigaddset(&ttou, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
        const bool set = platform::retryOnInterrupt([&] { return ::tcsetattr(0, TCSANOW, &mode); }) == 0;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return set;
    }

    void take() {
        termios now{};
        if (::tcgetattr(0, &now) != 0) return;
        // The mode to give back is the one found first.
        if (!active_) saved_ = now;
        termios raw = now;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = setMode(raw) || active_;
    }

    const bool terminal_;
    const pid_t group_;  // a task's process group is its launcher's choice, made before it runs
    bool foreground_ = false;
    termios saved_{};
    bool active_ = false;  // the mode was taken: saved_ is to be given back
};

}  // namespace

namespace platform {

void takeTerminalMode() { (void)TerminalMode::instance(); }

}  // namespace platform

namespace host {

void consoleWrite(std::string_view text) { consoleOutput().write(text); }

void consoleFlush() { consoleOutput().flush(); }

void writeStandardOutput(std::string_view text) {
    // Whatever the echo holds comes first, so the order on the screen holds.
    consoleOutput().flush();
    platform::gatheredWrite(1, text);
}

bool keyWaiting() {
    if (!TerminalMode::instance().keysAreOurs()) return false;
    pollfd p{0, POLLIN, 0};
    return platform::retryOnInterrupt([&] { return ::poll(&p, 1, 0); }) > 0;
}

int readKey() {
    if (!TerminalMode::instance().keysAreOurs()) return -1;
    // The read may wait: what the task said before it is out first.
    platform::flushGathered();
    unsigned char key = 0;
    ssize_t n = platform::retryOnInterrupt([&] { return ::read(0, &key, 1); });
    return n == 1 ? key : -1;
}

}  // namespace host
