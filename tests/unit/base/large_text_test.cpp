#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "base/large_text.h"

namespace {

std::int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    ADD_FAILURE() << "no VmRSS in /proc/self/status";
    return 0;
}

} // namespace

// A large answer is built on a worker and let go on the main thread. Once the allocator has seen
// a block of that size freed, it serves the next from the worker's heap, which keeps it resident
// when freed: the text must give its pages back itself.
TEST(LargeText, GivesTheMemoryOfATextBuiltOnAnotherThreadBack) {
    constexpr std::size_t size = std::size_t{16} << 20;
    { const std::string seen(size + (std::size_t{4} << 20), 'x'); }
    std::optional<base::LargeText> text;
    std::thread([&] { text.emplace(std::string(size, 'a')); }).join();
    const std::int64_t held = resident_kib();
    ASSERT_EQ(text->size(), size);
    text.reset();
    EXPECT_LT(resident_kib(), held - 12 * 1024);
}

// Only the whole pages inside the range are given back: the bytes around them, which may be
// another block's or the heap's own, keep their values.
TEST(LargeText, ReleasesOnlyTheWholePagesInsideTheRange) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapping =
        ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapping);
    std::fill(bytes, bytes + 4 * page, 'x');
    // From one byte into the first page to one byte short of the third's end: only the second
    // page lies wholly inside.
    base::release_pages(bytes + 1, 3 * page - 2);
    EXPECT_EQ(bytes[0], 'x');
    EXPECT_EQ(bytes[page - 1], 'x');
    EXPECT_EQ(bytes[page], '\0');
    EXPECT_EQ(bytes[2 * page - 1], '\0');
    EXPECT_EQ(bytes[2 * page], 'x');
    EXPECT_EQ(bytes[3 * page - 1], 'x');
    EXPECT_EQ(bytes[4 * page - 1], 'x');
    ::munmap(mapping, 4 * page);
}
