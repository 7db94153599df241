// Code page 1251 and UTF-16, as the console wants them, from the shared table
// of the code page (platform/Charset.cpp), so that the output is the same
// whatever code pages the system has installed.
#include "platform/Charset.h"

#include "platform/win32/Win32.h"

namespace platform {

std::wstring cp1251ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (unsigned char c : text) out += static_cast<wchar_t>(cp1251Character(c));
    return out;
}

std::string wideToCp1251(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const std::optional<unsigned char> byte = cp1251Byte(static_cast<char32_t>(w));
        out += byte ? static_cast<char>(*byte) : '?';  // no place in the code page
    }
    return out;
}

}  // namespace platform
