// Code page 1251, in which the gateway keeps its texts, and what the terminal
// or journal is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class OutputCharset { utf8, cp1251 };

// Reads a CDL_OUTPUT_CHARSET value ("UTF-8" or "CP1251", case and a missing
// dash forgiven). Empty for anything else.
std::optional<OutputCharset> parseOutputCharset(std::string_view text);

// Converts code page 1251 bytes to UTF-8. A byte that the code page leaves
// undefined becomes U+FFFD; nothing is dropped silently.
std::string cp1251ToUtf8(std::string_view text);

// `text` as the charset wants it.
inline std::string convertForOutput(std::string_view text, OutputCharset charset) {
    return charset == OutputCharset::utf8 ? cp1251ToUtf8(text) : std::string(text);
}

}  // namespace platform
