#pragma once
// Confined writes run once with the kernel's beneath-resolution and once with the component walk
// that replaces it; suites parameterised over both name each run the same way.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/beneath.h"

namespace base {
// Test names and failure messages say which resolution ran.
inline void PrintTo(Resolution resolution, std::ostream* out) {
    *out << (resolution == Resolution::automatic ? "kernel" : "walk");
}
} // namespace base

namespace test_support {

inline auto both_resolutions() {
    return testing::Values(base::Resolution::automatic, base::Resolution::component_walk);
}

inline std::string resolution_name(const testing::TestParamInfo<base::Resolution>& info) {
    return info.param == base::Resolution::automatic ? "Kernel" : "Walk";
}

} // namespace test_support
