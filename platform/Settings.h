// The platform's own settings, taken from the environment. A setting that is
// missing (or empty) gives the default; one that is malformed is reported once
// on the error channel and also gives the default.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The text of setting `name`; empty when it is unset or empty.
std::optional<std::string> settingText(const char* name);

// Setting `name` as a decimal integer within [minimum, maximum].
int settingInteger(const char* name, int defaultValue, int minimum, int maximum);

// Says once per setting name, on the error channel, that `value` of `name` is
// not understood and that `defaultText` holds instead.
void reportMalformedSetting(const char* name, const std::string& value, const char* defaultText);

}  // namespace platform
