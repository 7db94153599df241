#include "database/RowMapping.h"

#include <string>

#include "database/RowConversion.h"
#include "host/cordale.h"
#include "host/os.h"

namespace quillon {
namespace {

struct Row {
    std::string kindTag;
    std::int32_t address1 = 0, address2 = 0, address3 = 0;
    double value = 0.0;
};

// The server's result: exactly 1 is success.
std::int16_t write(const Row& row, RxlHandle link) {
    const auto a1 = static_cast<std::int16_t>(row.address1);
    const auto a2 = static_cast<std::int16_t>(row.address2);
    const auto a3 = static_cast<std::int16_t>(row.address3);
    // Whatever is not "#TC" goes out as an analog value, so the caller must let only the two known
    // tags through.
    if (row.kindTag == "#TC") return rxlSetStatus(link, a1, a2, a3, toStatus(row.value), "N/A", 0);
    return rxlSetAnalog(link, a1, a2, a3, toAnalog(row.value), "N/A");
}

void report(const Row& row, bool written, std::string& line) {
    rowReportLine(line, row.kindTag, row.address1, row.address2, row.address3, row.value, written);
    d_printf("%s", line.c_str());
}

// The console holds a row's echo until it knows that no "*" follows (the
// journal joins the star to its row). When the rows end, or a failure ends
// them, the echo is out before the next statement or the failure's report.
class EchoOutAtTheEnd {
public:
    EchoOutAtTheEnd() = default;
    ~EchoOutAtTheEnd() {
        try {
            host::consoleFlush();
        } catch (...) {
            // Memory ran out: the end of the cycle flushes again.
        }
    }
    EchoOutAtTheEnd(const EchoOutAtTheEnd&) = delete;
    EchoOutAtTheEnd& operator=(const EchoOutAtTheEnd&) = delete;
};

}  // namespace

void mapResultRows(ResultSet& rows, RxlHandle link) {
    // The echo of a row goes to the console in one piece: one conversion and
    // one gathered write per row instead of one per column. The buffers of
    // the echo and of the row's line are kept from row to row.
    const EchoOutAtTheEnd echoOut;
    std::string echo, line;
    for (; !rows.isAtEnd(); rows.moveNext()) {
        Row row;
        echo.assign(1, '\n');
        const std::int16_t columns = rows.columnCount();
        try {
            for (std::int16_t column = 0; column < columns; ++column) {
                std::string text = rows.columnText(column);
                echo += text;
                echo += ' ';
                switch (column) {
                case 0: row.kindTag = std::move(text); break;
                case 1: row.address1 = toAddressNumber(text); break;
                case 2: row.address2 = toAddressNumber(text); break;
                case 3: row.address3 = toAddressNumber(text); break;
                case 4: row.value = toValue(text); break;
                default: break;
                }
            }
        } catch (...) {
            // The columns read before a failure were shown before its report.
            host::consoleWrite(echo);
            throw;
        }
        echo += '\n';
        host::consoleWrite(echo);
        host::serviceCycleStep(host::CycleStep::rowRead);
        if (!isValidAddress(row.address1, row.address2, row.address3)) continue;

        if ((row.kindTag == "#TC" || row.kindTag == "#TT") && write(row, link) == 1) {
            report(row, true, line);
            host::consoleWrite("*");
            host::serviceCycleStep(host::CycleStep::valueWritten);
        } else {
            report(row, false, line);
            host::serviceCycleStep(host::CycleStep::valueRefused);
        }
    }
}

}  // namespace quillon
