// The task's open of its database, apart from the session itself so that the
// session's own tests need no channels.
#include "database/DatabaseSession.h"
#include "host/cordale.h"

namespace quillon {

void openDatabase(DatabaseSession& session, const std::string& connectString, bool readOnly) {
    session.open(connectString, readOnly);
    if (readOnly && !session.accessModeKept()) {
        e_printf("Драйвер базы данных не принял режим только для чтения: соединение открыто и для записи\n");
    }
}

}  // namespace quillon
