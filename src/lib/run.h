#pragma once
// The program's entry into the shell.

namespace kesh {

// Assembles the shell (menu, router, plugins, managed state, hooks), builds the configuration
// record on its own thread, and runs the event loop. Returns the process's exit status.
int run(int argc, char** argv);

} // namespace kesh
