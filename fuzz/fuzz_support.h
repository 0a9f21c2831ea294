#pragma once
// What every harness shares: a broken invariant ends the run at once, so the fuzzer keeps the
// input that broke it.

#include <cstdlib>

namespace fuzz_support {

inline void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace fuzz_support
