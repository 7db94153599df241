#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/channels.h"
#include "platform/Channels.h"
#include "platform/OutputGather.h"
#include "platform/Settings.h"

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
        const bool journal = isJournalStream(2);
        tags = tags || journal;
        sharesConsoleStream = journal && isJournalStream(1);
    }

    struct Malformed {
        Malformed(std::string n, std::string v, std::string d)
            : name(std::move(n)), value(std::move(v)), defaultText(std::move(d)) {}
        std::string name, value, defaultText;
    };

    OutputCharset charset = OutputCharset::utf8;
    bool tags = false;
    // Standard output and standard error are one journal stream: the
    // console's records and the channels' lines must not run into each other.
    bool sharesConsoleStream = false;
    std::vector<Malformed> malformed;
    std::atomic<bool> reported{false};

    std::mutex lock;
    bool atLineStart = true;  // guarded by lock
};

ChannelState& state() {
    static ChannelState s;
    // Reported outside the static's initialisation: the report itself goes
    // through a channel and so comes back here.
    if (!s.reported.load() && !s.reported.exchange(true)) {
        for (const auto& m : s.malformed) {
            reportMalformedSetting(m.name.c_str(), m.value, m.defaultText.c_str());
        }
    }
    return s;
}

constexpr std::size_t kSmallText = 512;

// Formats into `small` when the text fits, else into `large`; the text is
// empty when the format fails. A text made ready by the caller ("%s" alone: a
// row's line, for one) is taken as it is, without a copy through printf;
// printf shows a null as "(null)".
__attribute__((format(printf, 3, 0))) std::string_view formatText(char (&small)[kSmallText],
                                                                  std::string& large, const char* format,
                                                                  va_list args) {
    if (std::strcmp(format, "%s") == 0) {
        const char* ready = va_arg(args, const char*);
        return ready ? ready : "(null)";
    }
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return {};
    auto size = static_cast<std::size_t>(length);
    if (size < sizeof small) return std::string_view(small, size);
    large.assign(size + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, args);
    large.resize(size);
    return large;
}

__attribute__((format(printf, 2, 0))) void emit(const char* tag, const char* format, va_list args) {
    if (!format) return;
    // A line is formatted on the stack and, when it is ASCII, written from
    // there: the common line costs no allocation and no copy of its own.
    char small[kSmallText];
    std::string large;
    const std::string_view text = formatText(small, large, format, args);
    if (text.empty()) return;
    ChannelState& s = state();
    std::string convertedText;
    std::string_view converted = text;
    if (!isAscii(text)) {
        convertedText = convertForOutput(text, s.charset);
        converted = convertedText;
    }

    std::lock_guard guard(s.lock);
    if (!s.tags) {
        s.atLineStart = converted.back() == '\n';
        gatheredWrite(2, converted);
        return;
    }
    std::string out;
    out.reserve(converted.size() + 8);
    // The tag goes where a line begins, whoever ends the line.
    while (!converted.empty()) {
        if (s.atLineStart) out += tag;
        const std::size_t end = converted.find('\n');
        const std::size_t length = end == std::string_view::npos ? converted.size() : end + 1;
        out.append(converted.substr(0, length));
        s.atLineStart = end != std::string_view::npos;
        converted.remove_prefix(length);
    }
    gatheredWrite(2, out);
}

}  // namespace

// systemd puts "device:inode" of the stream it connected into JOURNAL_STREAM;
// the variable may have been inherited by a process whose outputs went
// elsewhere since, so the descriptor itself is compared.
bool isJournalStream(int descriptor) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    char extra = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return false;
    return st.st_dev == device && st.st_ino == inode;
}

void writeConsoleRecords(std::string_view records) {
    ChannelState& s = state();
    std::lock_guard guard(s.lock);
    std::string out;
    // A channel line still open is ended first: the record must start a line,
    // and the channel's rest then starts one of its own, with its tag.
    if (s.sharesConsoleStream && !s.atLineStart) {
        out += '\n';
        s.atLineStart = true;
    }
    out += records;
    gatheredWrite(1, out);
}

OutputCharset outputCharset() { return state().charset; }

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
