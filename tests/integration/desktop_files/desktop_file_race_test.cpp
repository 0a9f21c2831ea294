// A directory inside the project folder is swapped, again and again, with a link to a folder
// outside it while confined writes below it run in a loop: whichever state each step of
// resolution meets, nothing may ever land outside.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop_files/file_write.h"
#include "unit/support/resolutions.h"

namespace {

namespace fs = std::filesystem;
using base::Resolution;

class SwappedDirectory : public testing::TestWithParam<Resolution> {};

TEST_P(SwappedDirectory, NothingLandsOutsideTheRoot) {
    const fs::path base =
        fs::temp_directory_path() / ("kesh-file-race-" + std::to_string(getpid()) + "-" +
                                     std::to_string(static_cast<int>(GetParam())));
    const fs::path root = base / "root";
    const fs::path outside = base / "outside";
    fs::create_directories(root / "d" / "sub");
    fs::create_directories(outside / "sub");
    fs::create_directory_symlink(outside, root / "swap");

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread attacker([&] {
        const std::string d = (root / "d").string();
        const std::string swap = (root / "swap").string();
        while (!stop.load()) {
            // Atomically exchanges the directory and the link.
            if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });

    update::UpdateGate gate;
    int written = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string path = (root / "d" / "sub" / ("f" + std::to_string(round % 7))).string();
        const auto mode =
            round % 2 ? desktop_files::WriteMode::append : desktop_files::WriteMode::replace;
        if (desktop_files::write_desktop_file(path, root.string(), "x", mode, gate, GetParam()))
            ++written;
        const std::string deeper = (root / "d" / ("n" + std::to_string(round % 5)) / "f").string();
        if (desktop_files::write_desktop_file(deeper, root.string(), "x", mode, gate, GetParam()))
            ++written;
        // Keep racing until the attacker has swapped at least a few times.
        if (round == 3999 && swaps.load() < 10)
            round -= 100;
    }
    stop = true;
    attacker.join();

    std::size_t landed_outside = 0;
    for (const auto& entry : fs::recursive_directory_iterator(outside))
        if (!entry.is_directory() || entry.path() != outside / "sub")
            ++landed_outside;
    EXPECT_EQ(landed_outside, 0u);
    EXPECT_GT(written, 0);
    fs::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, SwappedDirectory, test_support::both_resolutions(),
                         test_support::resolution_name);

} // namespace
