/*
 * Converts code page 1251 text to UTF-8 and recognises the names of the output charsets. Pure
 * ASCII text is returned as it is; any other text goes to one shared converter, made on first
 * need. Its iconv handle carries state from call to call, so a lock admits one conversion at a
 * time and each starts with a reset. Without a handle, ASCII is kept and every other byte is
 * replaced.
 */
#include "platform/Charset.h"

#include <iconv.h>

#include <cctype>
#include <mutex>

namespace platform {
namespace {

// One converter for the process, opened on first use; iconv_t is a handle and
// is closed with the process's static objects.
class Converter {
public:
    Converter() : handle_(::iconv_open("UTF-8", "CP1251")) {}
    ~Converter() {
        if (handle_ != invalid()) ::iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::string convert(std::string_view text) {
        std::lock_guard guard(lock_);
        std::string out;
        // Only a first guess: Cyrillic letters take two bytes in UTF-8, but some signs of the code
        // page take three, and the string then grows.
        out.reserve(text.size() * 2);
        if (handle_ == invalid()) return asciiOnly(text);
        ::iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char chunk[1024];
        while (inLeft > 0) {
            char* outPtr = chunk;
            std::size_t outLeft = sizeof chunk;
            std::size_t r = ::iconv(handle_, &in, &inLeft, &outPtr, &outLeft);
            out.append(chunk, sizeof chunk - outLeft);
            // E2BIG only means that the chunk is full; `in` has moved on, so the next round
            // continues there. 1000 Cyrillic letters need 2000 bytes: 512 letters fill the first
            // chunk, 488 go into the second.
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                // The one byte that CP1251 leaves undefined (0x98), or worse.
                out += kReplacement;
                ++in;
                --inLeft;
            }
        }
        return out;
    }

private:
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    // iconv_open reports failure as -1 cast to the handle type, so a test for null would miss it.
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    static std::string asciiOnly(std::string_view text) {
        // No converter on this system: keep ASCII, mark the rest.
        std::string out;
        for (unsigned char c : text) {
            if (c < 0x80) out += static_cast<char>(c);
            else out += kReplacement;
        }
        return out;
    }

    std::mutex lock_;
    iconv_t handle_;
};

}  // namespace

std::optional<OutputCharset> parseOutputCharset(std::string_view text) {
    std::string folded;
    for (char c : text) {
        // Dashes and underscores are dropped wherever they stand, so "windows-1251" and
        // "Windows_1251" both fold to WINDOWS1251. The cast to unsigned char is needed because
        // toupper is undefined for negative values other than EOF.
        if (c != '-' && c != '_') folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (folded == "UTF8") return OutputCharset::utf8;
    if (folded == "CP1251" || folded == "WINDOWS1251") return OutputCharset::cp1251;
    return std::nullopt;
}

std::string cp1251ToUtf8(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) return std::string(text);
    static Converter converter;
    return converter.convert(text);
}

}  // namespace platform
