#pragma once
// Queues page-channel messages from any thread and delivers them to their pages from the main
// thread, in batches, in order. It knows a page only through `PageConnection`, and hears of
// loads, documents and lost web processes through the calls below.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "core/page_connection.h"

namespace shell {

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
public:
    // The documents of a web view. A load's start ends every document the view had: none of
    // them is admitted again, and their pages deliver nothing. If the load commits, those pages
    // are closed; if it ends without committing (a 204 answer, a download), the view still shows
    // the document it had, which is admitted again and gets what was held back. After a commit,
    // the first document to announce itself is the view's document: the new one's relay
    // announces it at document start, after the commit, and before any call of it.
    void load_started(PageConnection* view);
    void load_committed(PageConnection* view);
    void load_ended(PageConnection* view);
    void document_started(PageConnection* view, const std::string& document_id);
    // The web process is gone with every document in it (main thread).
    void web_process_gone(PageConnection* view);
    // The view itself is gone: its pages are closed and the hub forgets it (main thread).
    void view_closed(PageConnection* view);
    // Whether a call from `document_id` may run: it is the document `view` shows and no load
    // has started since (main thread).
    bool admits(PageConnection* view, const std::string& document_id);

    // A page is one document in one web view, named by the document id its relay chose.
    // Returns the hub's id of that page, creating it on first use (main thread). Only for a
    // document that `admits` let in.
    std::uint64_t page_for(PageConnection* view, const std::string& document_id);

    // Called with the ids of pages that just closed (their documents are gone), outside the
    // hub's lock, on the thread that closed them (main thread), so that what is kept per page
    // elsewhere (event listeners) goes with the page. Set once, before any page exists.
    void on_pages_closed(std::function<void(const std::vector<std::uint64_t>&)> callback);

    // Queues one message for the page. The text is JSON, so valid UTF-8 without a raw NUL; any
    // other text is refused here, on the sender's thread, so that the main thread hands batches
    // to the engine without checking them again.
    base::Result<void> send(std::uint64_t page, std::uint64_t channel, std::string json_text);
    std::size_t undelivered_bytes(std::uint64_t page, std::uint64_t channel);
    bool page_alive(std::uint64_t page);
    // Whether the page is still the document its view shows: alive, and no load started since
    // (or one started and ended without replacing it).
    bool page_current(std::uint64_t page);

    // One evaluate call carries at most this much message text; the rest waits for the next turn
    // so a fast sender cannot build a script of unbounded size.
    static constexpr std::size_t batch_limit = 1 << 20;
    // Evaluate calls outstanding per page at most.
    static constexpr unsigned in_flight_limit = 4;

private:
    // A page keeps one queue across its channels, so messages (and late invoke answers on
    // channel 0) reach it in the order they were sent. At most `in_flight_limit` evaluate calls
    // are outstanding per page: while the page is busy, messages gather into larger batches.
    struct Queued {
        std::uint64_t channel;
        std::string message;
    };
    struct Page {
        PageConnection* view = nullptr;
        std::string document_id;
        std::deque<Queued> queue;
        std::map<std::uint64_t, std::size_t>
            undelivered; // queued plus handed to the page and not yet run
        unsigned in_flight = 0;
        bool held =
            false; // a load started: nothing is delivered until it is known to commit or not
    };
    struct Documents {
        std::optional<std::string> current;
        bool loading = false;        // started, not yet committed or ended
        bool awaiting_hello = false; // committed, the new document has not announced itself
    };

    void schedule_flush(std::unique_lock<std::mutex>& lock);
    void flush(); // main thread
    // With m_mutex held: forgets the view's pages and answers their ids.
    std::vector<std::uint64_t> close_pages(PageConnection* view);
    void announce_closed(const std::vector<std::uint64_t>& pages);
    void delivered(std::uint64_t page,
                   const std::vector<std::pair<std::uint64_t, std::size_t>>& parts);

    std::mutex m_mutex;
    std::uint64_t m_next_page = 1;
    std::unordered_map<std::uint64_t, Page> m_pages;
    std::unordered_map<PageConnection*, Documents> m_documents;
    bool m_flush_scheduled = false;
    std::function<void(const std::vector<std::uint64_t>&)> m_pages_closed;
};

} // namespace shell
