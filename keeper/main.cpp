// The keeper's executable, started by the program (base/src/keeper_client.cpp) with its socket on
// descriptor 3 and /dev/null on the standard streams. The process the program starts is the
// guardian (guardian.cpp), and the keeper its child.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "guardian.h"

int main() {
    // Only the program starts it: anything else (a user trying it by hand) has no socket there.
    struct stat socket_status;
    if (::fstat(3, &socket_status) != 0 || !S_ISSOCK(socket_status.st_mode))
        return 2;
    // The standard streams are /dev/null (never the program's: a parent that reads the program's
    // output would wait past the program's end), and they exist, so that a received descriptor
    // never lands on one of them. Nothing else of the program's stays open.
    (void)base::fill_closed_standard_streams();
    (void)::fcntl(3, F_SETFD, FD_CLOEXEC);
    (void)::syscall(SYS_close_range, 4u, ~0u, 0u);
    keeper::guard(3);
}
