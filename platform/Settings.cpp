/*
 * Reads settings from the environment and falls back to a default when the text will not do.
 * settingInteger gets its text from settingText and hands what it refuses to
 * reportMalformedSetting.
 */
#include "platform/Settings.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "host/channels.h"

namespace platform {

std::optional<std::string> settingText(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

int settingInteger(const char* name, int defaultValue, int minimum, int maximum) {
    auto text = settingText(name);
    if (!text) return defaultValue;
    long long value = 0;
    // Ten digits at most keep value inside long long; a sign or a space is refused like a letter.
    bool ok = text->size() <= 10;
    for (char c : *text) {
        if (c < '0' || c > '9') ok = false;
        if (ok) value = value * 10 + (c - '0');
    }
    if (ok && value >= minimum && value <= maximum) return static_cast<int>(value);
    reportMalformedSetting(name, *text, std::to_string(defaultValue).c_str());
    return defaultValue;
}

void reportMalformedSetting(const char* name, const std::string& value, const char* defaultText) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> reported;
    {
        // The lock ends before e_printf, which can itself come back here through the channel's
        // set-up and would otherwise deadlock.
        std::lock_guard guard(lock);
        if (!reported.insert(name).second) return;
    }
    e_printf("%s=%s is not understood; using %s\n", name, value.c_str(), defaultText);
}

}  // namespace platform
