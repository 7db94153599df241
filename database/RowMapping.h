// Rows of a query statement to telemetry writes.
#pragma once

#include "database/DatabaseSession.h"
#include "host/rexlink.h"

namespace quillon {

// Reads `rows` to its end, one row at a time. Each row is echoed on the
// console; a row with a valid address and the kind tag "#TC" or "#TT" is
// written to the TM server through `link` and logged on the detail channel,
// "OK" when the server took it and "!!Ошибка!!" when it refused it or the kind
// tag is another. A DatabaseError from the result set passes out at once;
// rows written before it stay written.
void mapResultRows(ResultSet& rows, RxlHandle link);

}  // namespace quillon
