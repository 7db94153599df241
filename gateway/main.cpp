#include <exception>
#include <new>

#include "common/OperatorTexts.h"
#include "gateway/GatewayTask.h"
#include "host/cordale.h"

int main(int argc, char** argv) {
    try {
        quillon::GatewayTask task;
        return task.run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Only start-up can get here: a cycle handles its own. The task ends,
        // with exit code 0 as on every other path.
        e_printf("%s", quillon::kOutOfMemoryText);
        return 0;
    } catch (const std::exception& error) {
        // A driver or a library that throws at start-up ends it, with its words.
        e_printf("%s\n", error.what());
        return 0;
    } catch (...) {
        e_printf("%s\n", "An unknown exception ended the start-up");
        return 0;
    }
}
