// Runs the whole task against the fake host and the fake ODBC driver manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fake_odbc.h"
#include "gateway/GatewayTask.h"
#include "tests/support/FakeHost.h"

namespace quillon::testing {

inline int runTask(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quillon");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    GatewayTask task;
    return task.run(static_cast<int>(arguments.size()), argv.data());
}

// The journal entries from the first one that begins with `from`, without the
// console echo, each on its own line: easy to read in a failure.
inline std::string journalFrom(const std::string& from) {
    std::string text;
    bool on = from.empty();
    for (const auto& entry : fakehost::current().journal) {
        if (!on && entry.rfind(from, 0) == 0) on = true;
        if (on) text += entry + "\n";
    }
    return text;
}

// A journal entry of a text on a channel ("d", "m", "e"), made of `parts` in
// turn: as the journal holds it, for journalFrom and entries.
template <typename... Parts>
std::string entry(std::string_view channel, const Parts&... parts) {
    std::string text(channel);
    text += ':';
    (text.append(std::string_view(parts)), ...);
    return text;
}

// The same entry as journalFrom shows it, on a line of its own.
template <typename... Parts>
std::string line(std::string_view channel, const Parts&... parts) {
    return entry(channel, parts...) + "\n";
}

}  // namespace quillon::testing
