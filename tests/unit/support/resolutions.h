#pragma once
// Confined writes run once with the kernel's beneath-resolution and once with the component walk
// that replaces it; suites parameterised over both name each run the same way.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "desktop_files/file_write.h"

namespace desktop_files {
// Test names and failure messages say which resolution ran.
inline void PrintTo(Resolution resolution, std::ostream* out) {
    *out << (resolution == Resolution::automatic ? "kernel" : "walk");
}
} // namespace desktop_files

namespace test_support {

inline auto both_resolutions() {
    return testing::Values(desktop_files::Resolution::automatic,
                           desktop_files::Resolution::component_walk);
}

inline std::string resolution_name(const testing::TestParamInfo<desktop_files::Resolution>& info) {
    return info.param == desktop_files::Resolution::automatic ? "Kernel" : "Walk";
}

} // namespace test_support
