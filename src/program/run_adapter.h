#pragma once
// The program's entry into the shell.

#include <memory>
#include <vector>

#include "shell/shell.h"

namespace program {

class Composition;

// The plugins the program registers with the shell, in their order, after the shell's own
// modules. `composition` outlives them.
std::vector<std::unique_ptr<shell::Plugin>> program_plugins(Composition& composition);

// Assembles the shell (menu, router, plugins, hooks) around the composition root, builds the
// configuration record on its own thread, and runs the event loop. Returns the process's exit
// status.
int run(int argc, char** argv);

} // namespace program
