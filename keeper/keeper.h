#pragma once
// The keeper's loop (keeper.cpp); its start is main.cpp.

#include <signal.h>

namespace keeper {

// What the keeper and its guardian both become first: a child subreaper shown as `name`, which
// ends by its own choice, not on signals meant for the program (a terminal's interrupt or
// hang-up), with SIGCHLD blocked so that a signalfd of the set answered sees every child's end.
sigset_t become_subreaper(const char* name);

// Runs the keeper on `socket` until the program's end of it closes, then ends everything below
// the keeper and exits. Never returns.
[[noreturn]] void run(int socket);

} // namespace keeper
