// What the process needs before anything else of it runs. Linked into the
// executables as an object of its own, so that nothing has to call it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Runs before every static initialiser and before the driver manager, the TM
// link or anything else can open a descriptor. A descriptor of 0, 1 or 2 that
// was handed over closed would be the number the next open gets (the TM
// socket, the database connection), and the channels and the console would
// then write into it: each closed one is opened on /dev/null instead.
void beforeEverything(int, char**, char**) {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) break;  // nothing better can be done this early
        if (opened != descriptor) {
            // The lower numbers are open, so this one is the lowest closed.
            (void)::dup2(opened, descriptor);
            (void)::close(opened);
        }
    }
    // Under a file-size limit a write past it must fail with EFBIG, which
    // every write reports, instead of ending the task.
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) void (*const quillonBeforeEverything)(int, char**, char**) = beforeEverything;
