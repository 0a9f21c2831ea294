#include "base/keeper.h"
#include "base/log.h"
#include "program/run_adapter.h"

int main(int argc, char** argv) {
    base::log::init_from_environment();
    // Commands and terminals start under the keeper, which reaps what they leave behind at once
    // (a stopped command's group is gone as soon as its members died, not whenever the system's
    // init gets round to it), never a child of the web engine or GLib, and ends all of it when
    // this process ends, however it ends.
    if (auto keeper = base::process::start_keeper(); !keeper)
        base::log::Target("").warn(
            "could not start the process keeper; orphans of commands go to the system's init: {}",
            keeper.error());
    return program::run(argc, argv);
}
