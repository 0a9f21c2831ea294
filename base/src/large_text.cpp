#include "base/large_text.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace base {

void release_pages(void* start, std::size_t size) {
    static const auto page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (begin + page_size - 1) & ~(page_size - 1);
    const std::uintptr_t end = (begin + size) & ~(page_size - 1);
    // It only ever fails for a range that is not the caller's memory, a broken invariant; the
    // pages then stay, which costs memory and nothing else.
    if (end > first)
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

LargeText& LargeText::operator=(LargeText&& other) noexcept {
    if (this != &other) {
        release();
        m_text = std::move(other.m_text);
    }
    return *this;
}

void LargeText::release() {
    // The block holds the capacity and the terminating null.
    release_pages(m_text.data(), m_text.capacity() + 1);
    std::string().swap(m_text);
}

} // namespace base
