#include <cstdlib>

#include "base/descriptor.h"
#include "base/keeper.h"
#include "base/log.h"
#include "program/run_adapter.h"

namespace {

// Commands and terminals start under the keeper, which reaps what they leave behind at once (a
// stopped command's group is gone as soon as its members died, not whenever the system's init
// gets round to it), never a child of the web engine or GLib, and ends all of it when this
// process ends, however it ends.
base::Result<void> start_keeper() {
    const std::string file = KESH_TRY(base::process::keeper_beside_program());
    return base::process::start_keeper(file);
}

} // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed standard stream would take over the first one
    // opened (the keeper's socket, say), and every child and log line would reach it.
    if (!base::fill_closed_standard_streams())
        std::abort();
    base::log::init_from_environment();
    if (auto keeper = start_keeper(); !keeper)
        base::log::Target("").warn("the process keeper is not available ({}); until one greets, "
                                   "commands start directly, and what they leave behind goes to "
                                   "the system's init",
                                   keeper.error());
    return program::run(argc, argv);
}
