#pragma once
// The program's entry into the shell.

namespace program {

// Assembles the shell (menu, router, plugins, hooks) around the composition root, builds the
// configuration record on its own thread, and runs the event loop. Returns the process's exit
// status.
int run(int argc, char** argv);

} // namespace program
