#pragma once
// The command surface: every program command the page can call, declared once with its name,
// where it runs, how its typed arguments are taken from the invocation (on the main thread, in
// the call, with the shell's argument error texts) and its handler. The router is built from
// these declarations and nothing else; the grant catalogue's program commands must name the
// same set (tests/unit/program/command_surface_test.cpp).

#include <functional>
#include <string>
#include <vector>

#include "shell/invocation.h"

namespace program {

class Composition;

// Where a command's handler runs once its arguments were taken.
enum class Runs {
    in_call,  // on the main thread, inside the call: quick work only (answering, or queueing)
    task,     // on a task worker: may wait (redemption, a running child)
    blocking, // on the blocking pool: long blocking system calls
};

struct CommandDeclaration {
    std::string name;
    Runs runs;
    // Main thread, in the call: takes the arguments and returns the handler bound to them, or
    // nothing when extraction failed (the invocation is then already answered).
    std::function<std::function<void()>(Composition&, const shell::InvocationPtr&)> accept;
};

// Every program command, in the order they are declared.
const std::vector<CommandDeclaration>& program_commands();

// The names of program_commands().
std::vector<std::string> program_command_names();

// The router: a program command's name runs its declaration; any other name is left to the
// shell's plugins (false). `composition` outlives the router.
shell::InvokeHandler build_router(Composition& composition);

} // namespace program
