// The integration tests' own start: the hermetic home first, while this process has no other
// thread, and the process keeper the program starts at its own start (before any other thread
// too), since these tests play the program when they start and stop commands.

#include <gtest/gtest.h>

#include <cstdio>

#include "base/keeper.h"
#include "base/spawn.h"
#include "support/hermetic_environment.h"

int main(int argc, char** argv) {
    test_support::HermeticEnvironment environment;
    if (!environment.ready()) {
        std::fprintf(stderr, "could not set up the tests' own HOME and XDG folders\n");
        return 1;
    }
    if (auto keeper = base::process::start_keeper(KESH_KEEPER_FILE); !keeper) {
        std::fprintf(stderr, "could not start the process keeper: %s\n", keeper.error().c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
