#pragma once
// A text of megabytes that gives its memory back to the system as it goes.
//
// The heap keeps what it frees. A large block freed on one thread goes back to the heap of the
// thread that allocated it, and a thread's heap returns to the system only what lies beyond a
// margin that the allocator raises with the largest blocks it has seen freed (tens of MiB), so a
// process whose worker threads each built one large answer would keep an answer's worth per
// worker. Giving the text's pages back just before it is freed leaves the heap only address space
// to reuse, while every other block keeps the heap's ordinary reuse.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Gives the whole pages inside [start, start + size) back to the system: they read as zeros from
// then on and take no memory until written again. The partial pages at either end are left
// untouched, so only bytes of the caller's own block change.
void release_pages(void* start, std::size_t size);

class LargeText {
public:
    LargeText() = default;
    explicit LargeText(std::string text) : m_text(std::move(text)) {}
    LargeText(LargeText&& other) noexcept : m_text(std::move(other.m_text)) {}
    LargeText& operator=(LargeText&& other) noexcept;
    LargeText(const LargeText&) = delete;
    LargeText& operator=(const LargeText&) = delete;
    ~LargeText() { release(); }

    std::string_view view() const { return m_text; }
    std::size_t size() const { return m_text.size(); }
    // Empties the text, its pages back to the system.
    void release();

private:
    std::string m_text;
};

} // namespace base
