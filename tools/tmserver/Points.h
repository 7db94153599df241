// The points table: what an evaluation answers, keyed by the exact bytes of the
// expression, and its file format.
//
// File format, one point per line:   expression<TAB>value
//   - The first raw TAB ends the expression; the rest of the line is the value.
//   - Both sides may hold any byte through the escapes \t \n \r \\ \0 \xHH (two hex
//     digits); \= stands for "=" and is needed only at the start of a literal value.
//   - A line starting with '#' is a comment; a line that is empty or holds only spaces
//     and tabs is skipped; one carriage return before the line end is dropped.
//   - A value starting with a raw "=" is a moving point, computed at each evaluation and
//     printed with %.6g:
//       =wave MEAN AMPLITUDE PERIOD_S     MEAN + AMPLITUDE * sin(2 pi t / PERIOD_S), t being
//                                         the calendar time in seconds
//       =ramp START STEP_PER_S [MIN MAX]  START at load time, moving STEP_PER_S each second;
//                                         with MIN < MAX it wraps to stay in [MIN, MAX)
//   - A later line for the same expression replaces an earlier one.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tmserver {

// A points file that does not follow the format; what() names the line and the fault.
class PointsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PointsTable {
public:
    // Parses the text of a points file; `now` (calendar seconds) is where ramps start.
    // Throws PointsError("line N: ...") on the first bad line.
    static PointsTable parse(std::string_view text, double now);

    // Reads and parses the file at `path`. Throws SystemError or PointsError (with the path).
    static PointsTable load(const std::string& path, double now);

    // The value that evaluating `expression` gives at calendar time `now`, or nothing when
    // the expression is no known point.
    std::optional<std::string> value(std::string_view expression, double now) const;

    // Makes `expression` a literal point holding `value` (replacing any moving point).
    void set(const std::string& expression, std::string value);

    // The table in the file format, sorted by expression; moving points keep their formula,
    // so that the text parses back into the same table.
    std::string format() const;

    std::size_t size() const noexcept { return points_.size(); }

private:
    struct Wave {
        double mean, amplitude, period;
    };
    struct Ramp {
        double start, step, origin;
        bool wraps;
        double min, max;
    };
    struct Point {
        std::variant<std::string, Wave, Ramp> kind;
        std::string formula;  // the raw value text of a moving point, for format()
    };
    static Point parseValue(std::string_view raw, double now);

    std::map<std::string, Point, std::less<>> points_;
};

// Undoes the escapes of one field. Throws PointsError (without a line number) on a
// backslash that starts no known escape.
std::string unescapeField(std::string_view field);

// Escapes one field so that it reads back unchanged: controls, 8-bit bytes and the
// backslash escaped; a leading '#' in an expression and a leading '=' in a literal value
// escaped too.
std::string escapeField(std::string_view bytes, bool isValue);

}  // namespace tmserver
