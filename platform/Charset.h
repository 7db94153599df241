// Code page 1251, in which the gateway keeps its texts, and what the terminal
// or journal is given. The conversions are table-based: they need no
// descriptor, no locale and no converter that could fail to open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class OutputCharset { utf8, cp1251 };

// Reads a CDL_OUTPUT_CHARSET value ("UTF-8" or "CP1251", case and a missing
// dash forgiven). Empty for anything else.
std::optional<OutputCharset> parseOutputCharset(std::string_view text);

// The character of one code page 1251 byte; U+FFFD for the byte (0x98) that
// the code page leaves undefined.
char16_t cp1251Character(unsigned char byte);

// The code page 1251 byte of a character; empty when the code page cannot
// hold it.
std::optional<unsigned char> cp1251Byte(char32_t character);

// Converts code page 1251 bytes to UTF-8. A byte that the code page leaves
// undefined becomes U+FFFD; nothing is dropped silently.
std::string cp1251ToUtf8(std::string_view text);

// Whether `text` reads the same in either charset: code page 1251 and UTF-8
// agree on every byte below 0x80.
inline bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// `text` as the charset wants it.
inline std::string convertForOutput(std::string_view text, OutputCharset charset) {
    return charset == OutputCharset::utf8 ? cp1251ToUtf8(text) : std::string(text);
}

// A place in a text: line and column, both counted from 1, the column in
// characters (a UTF-8 sequence is one character).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

// Where the first multibyte UTF-8 sequence of `text` stands, when the text
// holds at least one and no byte or sequence that UTF-8 forbids; empty
// otherwise. Code page 1251 Cyrillic text almost never passes this test.
std::optional<TextPosition> firstUtf8Sequence(std::string_view text);

// The outcome of converting UTF-8 to code page 1251.
struct Cp1251Conversion {
    enum class Failure { none, malformed, unrepresentable };
    std::string text;  // the converted text when `failure` is none
    Failure failure = Failure::none;
    TextPosition at;         // where the failure is
    char32_t character = 0;  // the character that has no place (unrepresentable)
};

// Converts UTF-8 text to code page 1251. A byte order mark at the start is
// dropped. Fails at the first malformed sequence or the first character
// that the code page cannot hold.
Cp1251Conversion utf8ToCp1251(std::string_view text);

}  // namespace platform
