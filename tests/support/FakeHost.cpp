/*
 * Stands in for the servers, the operating system and the clock, so that the task can run in a
 * test without any of them. Every function works on one shared Host: its fields script what a call
 * returns, and most calls leave a line in its journal for the test to compare. Time is simulated
 * and moves in waitEvent or through the test's callbacks. Notices to the service manager go to a
 * list of their own. A test calls reset() first, sets the fields it needs, runs the task and then
 * reads the journal.
 */
#include "tests/support/FakeHost.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Built at the first call and kept at one address until the program ends, so references from
// current() outlive a reset().
fakehost::Host& instance() {
    static fakehost::Host host;
    return host;
}

// Two distinct addresses that no real event has; never dereferenced.
HostEventObject* const kStop = reinterpret_cast<HostEventObject*>(0x5);
// setEvent and waitEvent tell the two events apart by comparing these pointers, so the values must
// differ from each other and from null.
HostEventObject* const kReady = reinterpret_cast<HostEventObject*>(0x6);

// Formats in two passes. The first has no buffer and only measures, on a copy, because vsnprintf
// uses up the va_list it is given and args is still needed for the second. For "n=%d" with 42 it
// measures 4, and the second pass writes those 4 characters.
std::string format(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(static_cast<std::size_t>(size), '\0');
    // The extra byte is for the terminating zero, which falls on the zero that the string itself
    // keeps after its last character.
    std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    return text;
}

// Cuts the text to size - 1 characters and a terminating zero: "no such machine" in a buffer of 4
// becomes "no ". With a size of 0 or less the buffer is not touched.
void copyText(char* buffer, int size, const std::string& text) {
    if (size <= 0) return;
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.c_str());
}

}  // namespace

namespace fakehost {

// Assigns a fresh Host over the old one instead of making another, so a reference taken earlier
// sees the defaults from here on.
Host& reset() { return instance() = Host{}; }
Host& current() { return instance(); }

std::vector<std::string> Host::entries(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : journal) {
        // Searching backwards from position 0 can match only at the start. An empty prefix
        // therefore selects every entry.
        if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
}

std::string Host::channels() const {
    std::string text;
    for (const auto& entry : journal) {
        // The colon in second place is what marks a channel text. Without that test, "delete x"
        // and "eval X" would be taken for the channels d and e. The entries "m:a" and "e:b" come
        // out as "m:a|e:b|".
        if (entry.size() >= 2 && entry[1] == ':' && (entry[0] == 'd' || entry[0] == 'm' || entry[0] == 'e')) {
            text += entry + "|";
        }
    }
    return text;
}

}  // namespace fakehost

using fakehost::current;

extern "C" {

RxlHandle rxlConnect(const char* machineName, const char* pipeName, const char* clientName, int, int) {
    current().journal.push_back(std::string("rxlConnect ") + machineName + " " + pipeName + " " + clientName);
    return current().handle;
}

int rxlIsConnected(RxlHandle handle) {
    current().journal.push_back("rxlIsConnected " + std::to_string(handle));
    // A handle of 0 counts as not connected whatever `connected` says, so a test can script a
    // refused connection through `handle` alone.
    return handle == 0 ? 0 : current().connected;
}

// The value is copied as raw bytes and gets a terminating zero only when there is room: 3 bytes in
// a capacity of 4 are terminated, 4 bytes are not. An unknown expression returns 0 and leaves the
// buffer as it was.
std::int16_t rxlEvaluateExpression(RxlHandle, const char* expression, char* buffer, int capacity) {
    current().journal.push_back(std::string("eval ") + expression);
    // Runs before the lookup, so the callback can still change the value that this same evaluation
    // returns.
    if (current().onEvaluate) current().onEvaluate(expression);
    auto found = current().values.find(expression);
    if (found == current().values.end()) return 0;
    const std::string& value = found->second.second;
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(capacity));
    std::memcpy(buffer, value.data(), n);
    if (n < static_cast<std::size_t>(capacity)) buffer[n] = '\0';
    return found->second.first;
}

std::int16_t rxlSetStatus(RxlHandle, std::int16_t a1, std::int16_t a2, std::int16_t a3, std::int32_t value,
                          const char* text, int flag) {
    current().journal.push_back("status " + std::to_string(a1) + " " + std::to_string(a2) + " " +
                                std::to_string(a3) + " " + std::to_string(value) + " " + text + " " +
                                std::to_string(flag));
    return current().writeResult;
}

std::int16_t rxlSetAnalog(RxlHandle, std::int16_t a1, std::int16_t a2, std::int16_t a3, float value,
                          const char* text) {
    char number[64];
    // Nine significant digits are enough to tell any two floats apart. They also show the
    // rounding: 0.1f is journalled as 0.100000001.
    std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value));
    current().journal.push_back("analog " + std::to_string(a1) + " " + std::to_string(a2) + " " +
                                std::to_string(a3) + " " + number + " " + text);
    return current().writeResult;
}

void rxlDisconnect(RxlHandle handle) {
    current().journal.push_back("rxlDisconnect " + std::to_string(handle));
}

// Returns 1 even when an event is scripted as missing, so the caller learns of it only from the
// null pointer.
int cdlPmonLocalRegisterProcess(int, char**, HostEvent* readyEvent, HostEvent* stopEvent) {
    current().journal.push_back("register");
    *readyEvent = current().makeReadyEvent ? kReady : nullptr;
    *stopEvent = current().makeStopEvent ? kStop : nullptr;
    return 1;
}

CdlHandle cdlConnect(const char* machineName, int, char* errorText, int errorSize) {
    current().journal.push_back(std::string("cdlConnect ") + machineName);
    if (!current().configConnects) {
        copyText(errorText, errorSize, "no such machine");
        return 0;
    }
    return 42;
}

int cdlFileGet(CdlHandle, const char* remotePath, const char* localName, int timeoutMs, int, int,
               char* errorText, int errorSize) {
    current().journal.push_back(std::string("cdlFileGet ") + remotePath + " " + localName + " " +
                                std::to_string(timeoutMs));
    if (!current().fileFetched) {
        copyText(errorText, errorSize, current().fetchError);
        return 0;
    }
    // The fetched text becomes a local file under this name, where openForReading and
    // deleteLocalFile find it. An earlier file of that name is replaced.
    current().localFiles[localName] = current().templateText;
    return 1;
}

void cdlDisconnect(CdlHandle) { current().journal.push_back("cdlDisconnect"); }

int strac_AllocServer(ServerTraceRecord* record, std::uint32_t processId, int, const char* traceName,
                      const char* typeText) {
    record->processId = processId;
    current().journal.push_back(std::string("strac_AllocServer ") + traceName + " " + typeText);
    return 1;
}

int strac_SetServerState(ServerTraceRecord* record, int state) {
    record->state = state;
    current().journal.push_back("strac_SetServerState " + std::to_string(state));
    return 1;
}

// Defines one printf-like function for each channel. The tag put before the text is what
// Host::channels() recognises, so the two must agree.
#define FAKE_CHANNEL(name, tag)                               \
    void name(const char* fmt, ...) {                         \
        va_list args;                                         \
        va_start(args, fmt);                                  \
        current().journal.push_back(tag + format(fmt, args)); \
        va_end(args);                                         \
    }
FAKE_CHANNEL(d_printf, std::string("d:"))
FAKE_CHANNEL(m_printf, std::string("m:"))
FAKE_CHANNEL(e_printf, std::string("e:"))
#undef FAKE_CHANNEL

}  // extern "C"

namespace host {

void setErrorMode(unsigned mode) {
    fakehost::current().journal.push_back("setErrorMode " + std::to_string(mode));
}
std::uint32_t currentProcessId() { return 4321; }
std::string executablePath() { return fakehost::current().executable; }
std::string_view executablePathSeparators() { return "/"; }

// A null event is journalled as "setEvent other" too, since only kReady is compared.
bool setEvent(HostEvent event) {
    fakehost::current().journal.push_back(event == kReady ? "ready" : "setEvent other");
    return true;
}

// Never sleeps: it moves the clock and then compares it with stopAtMs. From 950, a wait of 50 with
// an advance of 100 ends at 1000, and is signalled if stopAtMs is 1000. A wrong event or a length
// outside 1 to 100 leaves a journal entry but does not change the result.
WaitResult waitEvent(HostEvent event, int milliseconds) {
    auto& h = fakehost::current();
    if (event != kStop) h.journal.push_back("wait on a wrong event");
    // A wait shorter than the poll ends at a slot boundary; none may be longer.
    if (milliseconds < 1 || milliseconds > 100)
        h.journal.push_back("wait of " + std::to_string(milliseconds));
    h.waitsAsked.push_back(milliseconds);
    h.nowMs += std::min<std::int64_t>(h.waitAdvanceMs, milliseconds);
    // Checked after the clock has moved, so a failing wait still takes time.
    if (h.waitFails) return WaitResult::failed;
    return h.nowMs >= h.stopAtMs ? WaitResult::signalled : WaitResult::timedOut;
}

std::int64_t calendarTimeMilliseconds() {
    auto& h = fakehost::current();
    // Kept before the callback runs, so a change made there shows only at the next reading.
    const std::int64_t now = h.nowMs;
    if (h.onClockRead) h.onClockRead(h.nowMs);
    return now;
}
// Goes through the reading above and so triggers onClockRead too, unlike keyWaiting, which looks
// at nowMs directly.
std::int64_t calendarTime() { return calendarTimeMilliseconds() / 1000; }
bool keyWaiting() { return fakehost::current().nowMs >= fakehost::current().keyAtMs; }
int readKey() {
    fakehost::current().journal.push_back("readKey");
    // Uses up the key: keyWaiting stays false until the test sets a new time.
    fakehost::current().keyAtMs = INT64_MAX;
    return 'q';
}

void consoleWrite(std::string_view text) {
    auto& journal = fakehost::current().journal;
    // Consecutive console writes form one entry, so a row's echo reads as one.
    if (!journal.empty() && journal.back().rfind("console:", 0) == 0) {
        journal.back().append(text);
    } else {
        // An entry of another kind in between ends the joined text, and the next write starts a
        // new one.
        journal.push_back("console:" + std::string(text));
    }
}
void consoleFlush() {}

bool adoptTemplateText(std::string&) { return true; }

void serviceAlive() { fakehost::current().service.push_back("alive"); }
void serviceCycleBegins(std::int64_t slotTime) {
    fakehost::current().service.push_back("begins " + std::to_string(slotTime));
}
void serviceCycleStep(CycleStep step) {
    // The step's number is the index, so the names must follow the order of CycleStep, and a new
    // step needs a name here.
    static const char* const names[] = {"statementDone", "statementFailed", "rowRead", "valueWritten",
                                        "valueRefused"};
    fakehost::current().service.push_back(names[static_cast<int>(step)]);
}
void serviceDatabaseLost(std::string_view errorText) {
    fakehost::current().service.push_back("lost " + std::string(errorText));
}
void serviceCycleEnds(std::int64_t nextSlotTime) {
    fakehost::current().service.push_back("ends " + std::to_string(nextSlotTime));
}
void serviceStopping() { fakehost::current().service.push_back("stopping"); }
void writeStandardOutput(std::string_view text) {
    fakehost::current().journal.push_back("stdout:" + std::string(text));
}

namespace {
// Holds a copy of the content made at opening, so deleting or replacing the local file does not
// change an open one. The scripted failures are looked up at each call instead.
class FakeFile : public LocalFile {
public:
    explicit FakeFile(std::string content) : content_(std::move(content)) {}
    std::int64_t length() override {
        if (fakehost::current().localFileFailure == fakehost::Host::FileFailure::length) return -1;
        return static_cast<std::int64_t>(content_.size());
    }
    std::int64_t read(char* buffer, std::size_t size) override {
        if (fakehost::current().localFileFailure == fakehost::Host::FileFailure::read) return -1;
        // No position is kept: each read gives bytes from the start of the content, at most `size`
        // of them.
        std::size_t n = std::min(size, content_.size());
        std::memcpy(buffer, content_.data(), n);
        return static_cast<std::int64_t>(n);
    }

private:
    std::string content_;
};
}  // namespace

// A missing file and a scripted open failure look the same to the caller: both give null.
std::unique_ptr<LocalFile> LocalFile::openForReading(const std::string& name) {
    auto& files = fakehost::current().localFiles;
    auto found = files.find(name);
    if (found == files.end() || fakehost::current().localFileFailure == fakehost::Host::FileFailure::open) {
        return nullptr;
    }
    return std::make_unique<FakeFile>(found->second);
}

bool deleteLocalFile(const std::string& name) {
    fakehost::current().journal.push_back("delete " + name);
    return fakehost::current().localFiles.erase(name) > 0;
}

// The fake holds nothing: the journal is the lock.
class WorkingDirectoryLock::Holding {};

// The scripted state is taken once, at construction. "lock" and "unlock" are journalled whatever
// that state is, so they mark the object's lifetime and not a lock obtained.
WorkingDirectoryLock::WorkingDirectoryLock() : state_(fakehost::current().lockState) {
    fakehost::current().journal.push_back("lock");
}
WorkingDirectoryLock::~WorkingDirectoryLock() { fakehost::current().journal.push_back("unlock"); }

}  // namespace host
