#include <cstdio>

#include "base/log.h"
#include "base/spawn.h"
#include "program/run_adapter.h"

namespace {

// Why the keeper could not start; empty when it runs. Plain storage: it is written before the
// program's own initialisers run, which must not reset it.
char keeper_failure[256];

// Commands and terminals start under the keeper, which reaps what they leave behind at once (a
// stopped command's group is gone as soon as its members died, not whenever the system's init
// gets round to it) and never a child of the web engine or GLib. It is forked while this process
// has no other thread: before any library's initialisers, since the web engine's start one.
void start_keeper_first(int, char**, char**) {
    if (auto keeper = base::process::start_keeper(); !keeper)
        std::snprintf(keeper_failure, sizeof keeper_failure, "%s", keeper.error().c_str());
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const start_keeper_entry)(int, char**, char**) = start_keeper_first;

} // namespace

int main(int argc, char** argv) {
    base::log::init_from_environment();
    if (keeper_failure[0] != '\0')
        base::log::Target("").warn(
            "could not start the process keeper; orphans of commands go to the system's init: {}",
            keeper_failure);
    return program::run(argc, argv);
}
