// A fake of everything in host/: records every call in one journal and lets a
// test script the clock, the keyboard, the stop event, the TM server and the
// configuration server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/cordale.h"
#include "host/os.h"
#include "host/rexlink.h"

namespace fakehost {

struct Host {
    // Journal of calls and channel texts, e.g. "m:text", "e:text", "d:text",
    // "console:text", "rxlConnect . PIPE <ODBC>", "eval X", "ready", "trace 1".
    std::vector<std::string> journal;

    // Clock, in milliseconds since 1970; calendarTime() gives whole seconds.
    std::int64_t nowMs = 0;
    // Each wait on the stop event advances the clock by this much, or by the
    // time asked when that is shorter.
    std::int64_t waitAdvanceMs = 100;
    // The time asked by each wait on the stop event, in order.
    std::vector<int> waitsAsked;
    // The stop event is signalled once the clock reaches this.
    std::int64_t stopAtMs = INT64_MAX;
    // A key is waiting once the clock reaches this.
    std::int64_t keyAtMs = INT64_MAX;
    // Called after each reading of the clock, with the clock: may move it, as
    // time passes between two readings.
    std::function<void(std::int64_t& nowMs)> onClockRead;
    // When set, every wait on the stop event fails outright.
    bool waitFails = false;

    bool makeStopEvent = true;
    bool makeReadyEvent = true;

    std::string executable = "/opt/quillon/bin/quillon";

    // Configuration server.
    bool configConnects = true;
    bool fileFetched = true;
    std::string fetchError;
    std::string templateText;
    std::map<std::string, std::string> localFiles;
    // A local file that exists but fails: to open, to tell its length, or to be read.
    enum class FileFailure { none, open, length, read };
    FileFailure localFileFailure = FileFailure::none;
    // What the working directory's lock comes to.
    host::WorkingDirectoryLock::State lockState = host::WorkingDirectoryLock::State::held;

    // TM server.
    RxlHandle handle = 7;
    int connected = 1;
    // expression -> (result, value bytes); unknown expressions give 0.
    std::map<std::string, std::pair<std::int16_t, std::string>> values;
    // Called at each evaluation, after it is journalled: may move the clock.
    std::function<void(const std::string&)> onEvaluate;
    std::int16_t writeResult = 1;

    // What the task told a service manager, apart from the journal so that the
    // journal reads as before: "alive", "begins <slot>", "step <n>",
    // "lost <text>", "ends <next>", "stopping".
    std::vector<std::string> service;

    // Journal entries that begin with `prefix`, in order.
    std::vector<std::string> entries(const std::string& prefix) const;
    // Text of every channel entry, in order, as "d:", "m:" or "e:" lines.
    std::string channels() const;
};

// The one fake host, reset to its defaults.
Host& reset();
Host& current();

}  // namespace fakehost
