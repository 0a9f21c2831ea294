// The guardian: the process the program starts from the keeper's file. It is a child subreaper
// whose only child is the keeper, and holds nothing else: no socket, no command, no file of the
// program's. While the keeper runs, everything orphaned below it goes to the keeper (the nearest
// subreaper); when the keeper ends, however it ends (its program let go, a command's
// `kill -9 $PPID`, the OOM killer, a crash), what it still held comes here, whatever group or
// session it had moved to. The guardian kills each of them and reaps it, and the children of
// each one killed come here in turn, until it has no child left; then it exits, with status 0
// for "everything the keeper held has ended".
//
// Every process it signals is its own child that it has not reaped, so the pid names that child
// and nobody else: only the guardian reaps its children, and it is single-threaded. A child stuck
// in the kernel (a file system that does not answer) ends when it can; the others are killed and
// reaped meanwhile all the same.

#include "guardian.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process_table.h"
#include "keeper.h"

namespace keeper {
namespace {

// How often the children are listed again while some are left, besides each time one ends: a
// listing taken while children come and go may miss one.
constexpr int relist_after_ms = 500;

} // namespace

void guard(int socket) {
    // It ends once the keeper and all it held have: the program's end reaches the keeper through
    // its socket. SIGCHLD is blocked before the keeper exists, so that no child's end goes unseen.
    const sigset_t child_signal = become_subreaper("kesh-guardian");

    const pid_t keeper = ::fork();
    if (keeper < 0)
        ::_exit(1); // the socket closes with us: the program sees no greeting, and tries later
    if (keeper == 0) {
        // A group of its own, which the commands started in the keeper's group share: a command
        // that signals its whole group never reaches the guardian.
        (void)::setpgid(0, 0);
        run(socket);
    }
    // Only the keeper holds the socket now. A command's `kill -9 $PPID` reaches the keeper, never
    // this process.
    (void)::close(socket);
    const int children = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);

    bool keeper_ended = false;
    for (;;) {
        for (;;) {
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
                if (errno == EINTR)
                    continue;
                // No child left: the keeper and everything it held have ended.
                ::_exit(keeper_ended ? 0 : 1);
            }
            if (info.si_pid == 0)
                break;
            keeper_ended = keeper_ended || info.si_pid == keeper;
        }
        if (keeper_ended)
            for (const pid_t child : base::process::child_processes(::getpid()))
                (void)::kill(child, SIGKILL);
        pollfd entry{children, POLLIN, 0};
        (void)::poll(&entry, 1, keeper_ended || children < 0 ? relist_after_ms : -1);
        signalfd_siginfo drained;
        while (::read(children, &drained, sizeof drained) > 0) {
        }
    }
}

} // namespace keeper
