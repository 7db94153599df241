#include "tools/tmserver/Points.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "tools/tmserver/Sys.h"

namespace tmserver {
namespace {

// Returns -1 for anything but a hex digit, which unescapeField relies on to spot a bad or cut-off
// \x escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The words are views into `text` and must not outlive it. A run of blanks separates like a single
// one.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        // Trailing blanks bring `start` to the end of the text with nothing after it; the test
        // keeps that from adding an empty word, which would upset the part counts in parseValue.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

double number(std::string_view word) {
    double value = 0;
    // from_chars, not strtod: the file means the same whatever the locale.
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars also reads "inf" and "nan", hence the isfinite test; such a value would spoil the
    // arithmetic of a moving point.
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) {
        throw PointsError("not a number: " + std::string(word));
    }
    return value;
}

std::string printed(double value) {
    // %.6g as in the C locale; tmserver never changes the locale from "C".
    char buffer[64];
    // Six significant digits, so 1234567 is printed as 1.23457e+06.
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::string unescapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (++i == field.size()) throw PointsError("backslash at the end of a field");
        switch (field[i]) {
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case '0': out.push_back('\0'); break;
        case '\\': out.push_back('\\'); break;
        case '=': out.push_back('='); break;
        case 'x': {
            int high = i + 1 < field.size() ? hexDigit(field[i + 1]) : -1;
            int low = i + 2 < field.size() ? hexDigit(field[i + 2]) : -1;
            if (high < 0 || low < 0) throw PointsError("\\x needs two hex digits");
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
            break;
        }
        default: throw PointsError(std::string("unknown escape \\") + field[i]);
        }
    }
    return out;
}

std::string escapeField(std::string_view bytes, bool isValue) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        // `continue` here goes on to the next byte of the outer loop, while `break` only leaves
        // the switch, so that the remaining bytes reach the tests below.
        switch (byte) {
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        case '\\': out += "\\\\"; continue;
        default: break;
        }
        // Only a leading '=' marks a formula, so "a=b" stays as it is and "=a" becomes "\=a".
        if (i == 0 && isValue && byte == '=') {
            out += "\\=";
        } else if (i == 0 && !isValue && byte == '#') {
            out += "\\x23";  // would otherwise make the line a comment
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(bytes[i]);
        } else {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

PointsTable::Point PointsTable::parseValue(std::string_view raw, double now) {
    if (raw.empty() || raw.front() != '=') return Point{unescapeField(raw), {}};
    auto parts = words(raw.substr(1));
    std::string_view name = parts.empty() ? std::string_view() : parts.front();
    Point point{std::string(), std::string(raw)};
    if (name == "wave") {
        if (parts.size() != 4) throw PointsError("=wave needs MEAN AMPLITUDE PERIOD_S");
        Wave wave{number(parts[1]), number(parts[2]), number(parts[3])};
        if (!(wave.period > 0)) throw PointsError("=wave needs a period above 0");
        point.kind = wave;
    } else if (name == "ramp") {
        if (parts.size() != 3 && parts.size() != 5)
            throw PointsError("=ramp needs START STEP_PER_S [MIN MAX]");
        Ramp ramp{number(parts[1]), number(parts[2]), now, parts.size() == 5, 0, 0};
        if (ramp.wraps) {
            ramp.min = number(parts[3]);
            ramp.max = number(parts[4]);
            if (!(ramp.min < ramp.max)) throw PointsError("=ramp needs MIN below MAX");
        }
        point.kind = ramp;
    } else {
        throw PointsError("unknown moving point =" + std::string(name) + " (write \\= for a literal =)");
    }
    return point;
}

// The table is built aside and returned only once the whole text has parsed, so a bad line cannot
// leave a half-filled table with the caller. Skipped lines are counted too, which keeps the number
// in an error equal to the one an editor shows.
PointsTable PointsTable::parse(std::string_view text, double now) {
    PointsTable table;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // blank() is true for an empty line, so it also guards the front() call after it.
        if (blank(line) || line.front() == '#') continue;
        try {
            std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) throw PointsError("no TAB between expression and value");
            std::string expression = unescapeField(line.substr(0, tab));
            // The value is passed on still escaped, because parseValue has to see whether its '='
            // is raw.
            table.points_.insert_or_assign(std::move(expression), parseValue(line.substr(tab + 1), now));
        } catch (const PointsError& error) {
            // The helpers do not know which line they work on, so the number is added here; load()
            // puts the path in front in the same way.
            throw PointsError("line " + std::to_string(number) + ": " + error.what());
        }
    }
    return table;
}

PointsTable PointsTable::load(const std::string& path, double now) {
    std::string text = readFile(path);
    try {
        return parse(text, now);
    } catch (const PointsError& error) {
        throw PointsError(path + ": " + error.what());
    }
}

std::optional<std::string> PointsTable::value(std::string_view expression, double now) const {
    auto found = points_.find(expression);
    if (found == points_.end()) return std::nullopt;
    const auto& kind = found->second.kind;
    // An empty literal is still a known point and is returned as an empty string, unlike the
    // nullopt for an unknown expression.
    if (const auto* literal = std::get_if<std::string>(&kind)) return *literal;
    if (const auto* wave = std::get_if<Wave>(&kind)) {
        // The phase from the remainder, not from t itself: t is about 1.7e9 and sin() of it
        // would lose the fraction of the period that makes the point move.
        double phase = std::fmod(now, wave->period) / wave->period;
        // For "=wave 50 10 60" at now = 75 the remainder is 15, the phase 0.25 and the sine 1,
        // which gives 60.
        return printed(wave->mean + wave->amplitude * std::sin(2 * std::numbers::pi * phase));
    }
    const auto& ramp = std::get<Ramp>(kind);
    double value = ramp.start + ramp.step * (now - ramp.origin);
    if (ramp.wraps) {
        double span = ramp.max - ramp.min;
        // For "=ramp 0 1 0 100", 250 seconds after loading, `value` is 250 and the remainder 50,
        // so the answer is 50.
        double offset = std::fmod(value - ramp.min, span);
        // fmod keeps the sign of its first operand. A ramp falling by 1 from 0 in [0, 100) is at
        // -30 after 30 seconds, and adding the span gives 70.
        if (offset < 0) offset += span;
        value = ramp.min + offset;
    }
    return printed(value);
}

// The value is stored as it comes and never parsed, so one that starts with '=' stays literal.
void PointsTable::set(const std::string& expression, std::string value) {
    points_.insert_or_assign(expression, Point{std::move(value), {}});
}

std::string PointsTable::format() const {
    std::string out;
    for (const auto& [expression, point] : points_) {
        out += escapeField(expression, false);
        out.push_back('\t');
        if (const auto* literal = std::get_if<std::string>(&point.kind)) {
            out += escapeField(*literal, true);
        } else {
            // Written without escaping, as an escaped '=' would read back as a literal.
            out += point.formula;
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace tmserver
