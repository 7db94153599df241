// Runs one platform behaviour in a process of its own, as the gateway would,
// and says on standard output what it saw. Used by platform_tests.
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/cordale.h"
#include "host/os.h"

namespace {

void say(const std::string& text) { host::writeStandardOutput(text); }

int channels() {
    d_printf("%s", "detail\n");
    m_printf("mess");
    e_printf("age\nerr %s", "\xC0\xE1");  // "Аб" in code page 1251
    // A ready text ("%s" alone) is taken as it stands, its "%d" no directive,
    // and goes the same way through conversion and tags.
    e_printf("%s", "\xE2 %d\n");
    d_printf("%s", "");
    m_printf("tail");
    return 0;
}

// Channel lines and the echo on one stream, as under a service manager.
int journal() {
    m_printf("open line");
    host::consoleWrite("\nrow 1 \n");
    host::consoleWrite("*");
    host::consoleWrite("\nrow 2 \n");
    e_printf(" and its end\n");
    d_printf("two\nlines\n");
    host::consoleFlush();
    return 0;
}

int console() {
    host::consoleWrite("\xD1\xF2\xF0\xEE\xEA\xE0 1\n");  // "Строка 1"
    host::consoleWrite("partial ");
    host::writeStandardOutput("usage\n");
    host::consoleWrite("unflushed at exit");
    return 0;
}

int stop() {
    HostEvent ready = nullptr, stopEvent = nullptr;
    char name[] = "probe";
    char* argv[] = {name, nullptr};
    cdlPmonLocalRegisterProcess(1, argv, &ready, &stopEvent);
    say(stopEvent ? "registered\n" : "no stop event\n");
    for (int i = 0; i < 100; ++i) {
        if (host::waitEvent(stopEvent, 100) == host::WaitResult::signalled) {
            say("stopped\n");
            return 0;
        }
    }
    say("never stopped\n");
    return 1;
}

int notify() {
    HostEvent ready = nullptr, stopEvent = nullptr;
    cdlPmonLocalRegisterProcess(0, nullptr, &ready, &stopEvent);
    say(ready ? "ready event\n" : "no ready event\n");
    if (ready) say(host::setEvent(ready) ? "set\n" : "not set\n");
    static ServerTraceRecord record;
    strac_AllocServer(&record, host::currentProcessId(), 0, "<ODBC>", "\xD8\xEB\xFE\xE7");  // "Шлюз"
    strac_SetServerState(&record, 1);
    return 0;
}

// Waits for a key (or a stop request), then ends normally: the terminal mode
// must be given back either way. The mode is looked at before the first
// keyboard test: registration alone takes it.
int keyboard() {
    HostEvent ready = nullptr, stopEvent = nullptr;
    cdlPmonLocalRegisterProcess(0, nullptr, &ready, &stopEvent);
    termios mode{};
    bool raw = ::tcgetattr(0, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO)) == 0;
    bool waiting = host::keyWaiting();
    say(std::string(waiting ? "key at start" : "no key at start") + (raw ? " raw\n" : " cooked\n"));
    for (int i = 0; i < 100; ++i) {
        if (host::keyWaiting()) {
            say("key " + std::to_string(host::readKey()) + "\n");
            return 0;
        }
        if (host::waitEvent(stopEvent, 50) == host::WaitResult::signalled) {
            say("stopped\n");
            return 0;
        }
    }
    say("nothing\n");
    return 1;
}

// Many short lines on both channels, as the rows of a long cycle give them.
int many() {
    for (int i = 0; i < 20000; ++i) {
        e_printf("e %d\n", i);
        host::consoleWrite("c " + std::to_string(i) + "\n");
    }
    return 0;
}

// Says a line on each descriptor, then blocks in a call that is not a wait,
// as in a long database call, until standard input ends.
int blocked() {
    m_printf("said before the call\n");
    say("said before the call\n");
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

// Says a line on each descriptor, then dies as a cycle that crashes.
int crash(const std::string& how) {
    m_printf("said before the crash\n");
    host::consoleWrite("row before the crash\n");
    if (how == "abort") std::abort();
    // A page that may not be touched: a real fault, as in a driver's bug.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
    *static_cast<volatile int*>(page) = 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "channels") return channels();
    if (mode == "console") return console();
    if (mode == "journal") return journal();
    if (mode == "stop") return stop();
    if (mode == "notify") return notify();
    if (mode == "keyboard") return keyboard();
    if (mode == "many") return many();
    if (mode == "blocked") return blocked();
    if (mode == "crash-segv") return crash("segv");
    if (mode == "crash-abort") return crash("abort");
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
