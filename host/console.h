// The console: the keyboard and the echo on standard output. Implemented in
// platform/Console.cpp (platform/win32/Console.cpp on Windows). Nothing here
// reports a failure: a console that cannot be written loses the echo, and one
// that cannot be read has no key waiting.
#pragma once

#include <string_view>

namespace host {

// True when a key press is waiting on the console; never blocks. Always false
// when standard input is not the task's terminal.
bool keyWaiting();

// Reads one key without echo, waiting for it when none is waiting yet (call it
// when keyWaiting() says so): its byte in code page 1251, or -1 when the
// console cannot be read.
int readKey();

// The console echo (standard output), in code page 1251. Buffered: the text may
// stay in the buffer until consoleFlush() or the end of the process.
void consoleWrite(std::string_view text);
void consoleFlush();

// Standard output, unconverted and unbuffered: the usage text. What the echo
// holds goes out first.
void writeStandardOutput(std::string_view text);

}  // namespace host
