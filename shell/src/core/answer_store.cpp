/*
 * Keeps large answer texts in memory until their page has fetched them in pieces. `keep` files a
 * text under a fresh token with a 60-second deadline, `take` hands out the next piece and renews
 * that deadline, and `sweep` drops what has expired or lost its page. Deadlines take effect only
 * through `sweep`, since `take` does not look at them. The entries are shared between threads
 * under one mutex.
 */
#include "core/answer_store.h"

#include "base/uuid.h"

namespace shell {

std::string AnswerStore::too_large_text(std::size_t size, std::size_t limit) {
    return "This answer alone is over the limit for answers waiting for the page to fetch them: " +
           std::to_string(size) + " bytes, at most " + std::to_string(limit);
}

base::Result<std::string> AnswerStore::keep(PageConnection* view, std::uint64_t page,
                                            std::string text, std::shared_ptr<void> hold) {
    base::LargeText owned(std::move(text)); // a text not kept gives its memory back as well
    if (!hold && owned.size() > m_unheld_limit)
        return base::fail(base::ErrorKind::too_large, too_large_text(owned.size(), m_unheld_limit));
    // Two random version-4 UUIDs: 244 random bits, well beyond guessing.
    std::string token = base::Uuid::new_v4().simple() + base::Uuid::new_v4().simple();
    const auto deadline = Clock::now() + lifetime;
    bool was_empty = false;
    {
        std::lock_guard lock(m_mutex);
        if (!hold) {
            // The sum counts whole texts, including pieces already taken. With the default limit
            // of 256 MiB, 200 MiB waiting and a new 60 MiB text make 260 MiB, so the new one is
            // refused.
            std::size_t unheld = owned.size();
            for (const auto& [_, kept] : m_kept)
                if (!kept.hold)
                    unheld += kept.text.size();
            if (unheld > m_unheld_limit)
                return base::fail(base::ErrorKind::refused, std::string(not_kept));
        }
        was_empty = m_kept.empty();
        m_kept.insert_or_assign(token,
                                Kept{std::move(owned), view, page, deadline, 0, std::move(hold)});
    }
    // `was_empty` was read under the lock, so of several threads filling an empty store just one
    // wakes the owner.
    if (was_empty && m_wake)
        m_wake();
    return token;
}

std::optional<AnswerStore::Piece> AnswerStore::take(PageConnection* view, std::string_view token) {
    Kept spent; // freed outside the lock
    std::lock_guard lock(m_mutex);
    auto kept = m_kept.find(std::string(token));
    if (kept == m_kept.end())
        return std::nullopt;
    Kept& answer = kept->second;
    if (answer.view != view) {
        spent = std::move(answer);
        m_kept.erase(kept);
        return std::nullopt;
    }
    const std::string_view text = answer.text.view();
    std::size_t end = text.size();
    // `taken` never passes the size, so the subtraction cannot wrap. If a two-byte character sits
    // at bytes 1048575 and 1048576, `end` starts at 1048576, on its second byte, and steps back to
    // 1048575; the next piece then begins with the whole character.
    if (end - answer.taken > piece_size) {
        end = answer.taken + piece_size;
        // Back to the start of a UTF-8 sequence (a piece always holds at least one).
        while (end > answer.taken + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
    }
    Piece piece;
    piece.last = end == text.size();
    piece.text.assign(text.substr(answer.taken, end - answer.taken));
    answer.taken = end;
    answer.deadline = Clock::now() + lifetime;
    if (piece.last) {
        spent = std::move(answer);
        m_kept.erase(kept);
    }
    return piece;
}

bool AnswerStore::sweep(Clock::time_point now,
                        const std::function<bool(std::uint64_t page)>& page_alive) {
    std::unordered_map<std::string, Kept> dropped; // freed outside the lock
    std::lock_guard lock(m_mutex);
    for (auto kept = m_kept.begin(); kept != m_kept.end();) {
        // `page_alive` runs with the store's mutex held, so it must not call back into the store.
        if (now >= kept->second.deadline || !page_alive(kept->second.page)) {
            auto node = m_kept.extract(kept++);
            dropped.insert(std::move(node));
        } else {
            ++kept;
        }
    }
    return !m_kept.empty();
}

std::size_t AnswerStore::size() {
    std::lock_guard lock(m_mutex);
    return m_kept.size();
}

} // namespace shell
