#pragma once
// Large answers waiting for their page to ask for them. Carrying a text of hundreds of megabytes
// to the page inside a script costs our main thread a pass over it (a string literal's escaping)
// and the engine a script of that size to parse; the reply to a message carries the same text for
// far less, in less memory than a URI-scheme response does (benchmarks/suites/answer.py). So the
// bridge keeps such an answer here under a token and tells only the calling document that token,
// through the same identity-checked delivery as any answer; the document's relay then asks for
// it with messages of its own, whose replies are the text in pieces, taken from here once, for
// the web view it was kept for only. The engine makes several copies of a reply on our side
// (its script value, the serialised value, the message), so a whole answer in one reply would
// cost our process several times the answer; in pieces it costs the answer and a few pieces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/large_text.h"
#include "base/result.h"
#include "core/page_connection.h"

namespace shell {

class AnswerStore {
public:
    using Clock = std::chrono::steady_clock;

    // Answers of at least this many bytes of JSON text are kept here; smaller ones travel in the
    // batch's reply or on channel 0 as they are, which costs less for them than a second trip.
    static constexpr std::size_t fetch_threshold = 1 << 20;
    // A reply carries at most this many bytes of the text (less where a UTF-8 sequence would be
    // cut: the engine takes each piece as text of its own).
    static constexpr std::size_t piece_size = 1 << 20;
    // An answer the page has not started fetching by then, or whose next piece it has not asked
    // for by then, is dropped.
    static constexpr std::chrono::seconds lifetime{60};
    // Answers kept without a hold (nothing of their own, such as a read's turn, bounds how many
    // there are) hold at most this many bytes of text together: one more is not kept, and its
    // call is answered with `not_kept` instead, so a page that never fetches cannot make the
    // program hold more. One that is over the limit by itself could never be kept, however
    // little waits: it is answered with `too_large_text` instead.
    static constexpr std::size_t default_unheld_limit = std::size_t{256} << 20;
    static constexpr std::string_view not_kept =
        "Too many large answers are waiting for the page to fetch them";
    static std::string too_large_text(std::size_t size, std::size_t limit);

    // `wake` runs (on the thread that kept an answer, outside the store's lock) whenever the
    // store stops being empty, so its owner can start sweeping it.
    explicit AnswerStore(std::function<void()> wake = {},
                         std::size_t unheld_limit = default_unheld_limit)
        : m_wake(std::move(wake)), m_unheld_limit(unheld_limit) {}

    struct Kept {
        base::LargeText text; // its memory goes back to the system with it
        PageConnection* view = nullptr;
        std::uint64_t page = 0;
        Clock::time_point deadline;
        std::size_t taken = 0;      // bytes of `text` already handed out
        std::shared_ptr<void> hold; // what the answer keeps until it is gone
    };

    struct Piece {
        std::string text;
        bool last = false;
    };

    // Keeps `text` for one fetch from `view` on behalf of page `page` of the channel hub and
    // returns its token: 64 lowercase hexadecimal digits from the system's random source. `hold`
    // goes with the text, outside the store's lock. When the text has no hold and would take the
    // answers kept without one past their limit, the error the call is answered with instead
    // (kind too_large when the text alone is over the limit, refused otherwise), and the text
    // and hold let go. Any thread.
    base::Result<std::string> keep(PageConnection* view, std::uint64_t page, std::string text,
                                   std::shared_ptr<void> hold = {});
    // The next piece of the text under `token`, in order, each once, and only for the view it was
    // kept for; the answer is forgotten with its last piece. A token asked for by another view
    // is spent all the same, since only a leak could have told it the token.
    std::optional<Piece> take(PageConnection* view, std::string_view token);
    // Drops every answer whose time is up or whose page `page_alive` no longer knows; true while
    // any answer is still kept.
    bool sweep(Clock::time_point now, const std::function<bool(std::uint64_t page)>& page_alive);
    std::size_t size();

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, Kept> m_kept;
    std::function<void()> m_wake;
    std::size_t m_unheld_limit;
};

} // namespace shell
