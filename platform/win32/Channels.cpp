// The three output channels (d_printf, m_printf, e_printf) write to standard
// error: as UTF-16 to a real console, and as the charset's bytes into a file
// or pipe, with no carriage return added.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/channels.h"
#include "platform/Channels.h"
#include "platform/Settings.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace {

struct ChannelState {
    ChannelState() {
        if (auto text = settingText("CDL_OUTPUT_CHARSET")) {
            if (auto parsed = parseOutputCharset(*text))
                charset = *parsed;
            else
                malformed.emplace_back("CDL_OUTPUT_CHARSET", *text, "UTF-8");
        }
        if (auto text = settingText("CDL_CHANNEL_TAGS")) {
            if (*text == "1")
                tags = true;
            else if (*text != "0")
                malformed.emplace_back("CDL_CHANNEL_TAGS", *text, "0");
        }
    }

    struct Malformed {
        Malformed(std::string n, std::string v, std::string d)
            : name(std::move(n)), value(std::move(v)), defaultText(std::move(d)) {}
        std::string name, value, defaultText;
    };

    OutputCharset charset = OutputCharset::utf8;
    bool tags = false;
    std::vector<Malformed> malformed;
    std::atomic<bool> reported{false};

    std::mutex lock;
    bool atLineStart = true;  // guarded by lock
};

ChannelState& state() {
    static ChannelState s;
    // Reported outside the static's initialisation: the report itself goes
    // through a channel and so comes back here.
    if (!s.reported.exchange(true)) {
        for (const auto& m : s.malformed)
            reportMalformedSetting(m.name.c_str(), m.value, m.defaultText.c_str());
    }
    return s;
}

__attribute__((format(gnu_printf, 1, 0))) std::string formatText(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return {};
    auto size = static_cast<std::size_t>(length);
    if (size < sizeof small) return std::string(small, size);
    std::string text(size + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(size);
    return text;
}

__attribute__((format(gnu_printf, 2, 0))) void emit(const char* tag, const char* format, va_list args) {
    if (!format) return;
    std::string text = formatText(format, args);
    if (text.empty()) return;
    ChannelState& s = state();

    std::lock_guard guard(s.lock);
    std::string tagged;
    tagged.reserve(text.size() + 8);
    for (char c : text) {
        // The tag goes where a line begins, whoever ends the line.
        if (s.atLineStart && s.tags) tagged += tag;
        s.atLineStart = c == '\n';
        tagged += c;
    }
    // Nothing sensible is left to do when standard error itself fails.
    (void)writeText(::GetStdHandle(STD_ERROR_HANDLE), tagged, s.charset);
}

}  // namespace

OutputCharset outputCharset() { return state().charset; }

bool writeText(HANDLE handle, std::string_view text, OutputCharset charset) {
    if (isConsole(handle)) {
        std::wstring wide = cp1251ToWide(text);
        const wchar_t* at = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16 * 1024));
            if (!::WriteConsoleW(handle, at, chunk, &written, nullptr) || written == 0) return false;
            at += written;
            left -= written;
        }
        return true;
    }
    return writeAll(handle, convertForOutput(text, charset));
}

}  // namespace platform

extern "C" {

void d_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::emit("<7>", format, args);
    va_end(args);
}

void m_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::emit("<6>", format, args);
    va_end(args);
}

void e_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::emit("<3>", format, args);
    va_end(args);
}

}  // extern "C"
