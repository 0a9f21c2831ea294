/*
 * Carries JSON messages from any thread to web documents on the main thread. `send` queues a
 * message and posts a flush, `flush` turns each ready page's queue into one batch, and the batch's
 * completion reaches `delivered`, which frees a slot and posts the next flush if more is queued.
 * Load events hold, release or close a view's pages, and so decide which queues may move.
 * `Channel` is a thin handle that forwards to the hub. The hub's state is guarded by one mutex,
 * which is released before pages or callbacks are called.
 */
#include "shell/channel.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "core/channel_hub.h"
#include "shell/main_thread.h"

namespace shell {

// The handle names its page by id, so it may outlive the page: once the page closes, `send`
// returns an error and `undelivered_bytes` gives 0.
Channel::Channel(std::shared_ptr<ChannelHub> hub, std::uint64_t page, std::uint64_t id)
    : m_hub(std::move(hub)), m_page(page), m_id(id) {}

base::Result<void> Channel::send(const nlohmann::json& message) const {
    // With `replace`, invalid UTF-8 in a string becomes U+FFFD where `dump` would otherwise throw,
    // and a NUL is written as an escape, so the result passes the check in `send`.
    return m_hub->send(m_page, m_id,
                       message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<void> Channel::send_text(std::string json_text) const {
    // The text must be one complete JSON value. It is pasted into a batch unparsed, so a malformed
    // one would spoil the other messages travelling with it.
    return m_hub->send(m_page, m_id, std::move(json_text));
}

std::size_t Channel::undelivered_bytes() const {
    return m_hub->undelivered_bytes(m_page, m_id);
}

bool Channel::page_alive() const {
    return m_hub->page_alive(m_page);
}

// Queued messages and byte counts go with the pages. Deliveries still under way find no page when
// they finish, and `delivered` ignores them.
std::vector<std::uint64_t> ChannelHub::close_pages(PageConnection* view) {
    std::vector<std::uint64_t> closed;
    std::erase_if(m_pages, [&](const auto& entry) {
        if (entry.second.view != view)
            return false;
        closed.push_back(entry.first);
        return true;
    });
    return closed;
}

void ChannelHub::on_pages_closed(std::function<void(const std::vector<std::uint64_t>&)> callback) {
    m_pages_closed = std::move(callback);
}

void ChannelHub::announce_closed(const std::vector<std::uint64_t>& pages) {
    if (!pages.empty() && m_pages_closed)
        m_pages_closed(pages);
}

void ChannelHub::load_started(PageConnection* view) {
    std::lock_guard lock(m_mutex);
    // `current` stays as it was, so that `load_ended` can admit the same document again by
    // clearing `loading` alone.
    m_documents[view].loading = true;
    for (auto& [id, page] : m_pages)
        if (page.view == view)
            page.held = true;
}

void ChannelHub::load_committed(PageConnection* view) {
    std::vector<std::uint64_t> closed;
    {
        std::lock_guard lock(m_mutex);
        closed = close_pages(view);
        // No document is current until the new one says hello, so `admits` refuses them all in
        // between. Clearing `loading` also makes a later `load_ended` return early.
        m_documents[view] = Documents{std::nullopt, false, true};
    }
    announce_closed(closed);
}

void ChannelHub::load_ended(PageConnection* view) {
    std::unique_lock lock(m_mutex);
    auto& documents = m_documents[view];
    if (!documents.loading)
        return; // it committed: the new document is already in place
    documents.loading = false;
    bool waiting = false;
    for (auto& [id, page] : m_pages)
        if (page.view == view) {
            page.held = false;
            waiting = waiting || !page.queue.empty();
        }
    // `send` posts no flush for a held page, so messages queued meanwhile would sit there until
    // another event if none were posted here.
    if (waiting)
        schedule_flush(lock);
}

void ChannelHub::document_started(PageConnection* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    auto& documents = m_documents[view];
    if (documents.loading || !documents.awaiting_hello)
        return; // only the document a commit brought names itself the view's document
    documents.current = document_id;
    documents.awaiting_hello = false;
}

void ChannelHub::web_process_gone(PageConnection* view) {
    std::vector<std::uint64_t> closed;
    {
        std::lock_guard lock(m_mutex);
        closed = close_pages(view);
        // With `awaiting_hello` false as well, a late hello is ignored and nothing is admitted
        // until another load commits.
        m_documents[view] = Documents{};
    }
    announce_closed(closed);
}

void ChannelHub::view_closed(PageConnection* view) {
    std::vector<std::uint64_t> closed;
    {
        std::lock_guard lock(m_mutex);
        closed = close_pages(view);
        m_documents.erase(view);
    }
    announce_closed(closed);
}

bool ChannelHub::admits(PageConnection* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    auto documents = m_documents.find(view);
    return documents != m_documents.end() && !documents->second.loading &&
           documents->second.current && *documents->second.current == document_id;
}

std::uint64_t ChannelHub::page_for(PageConnection* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, page] : m_pages)
        if (page.view == view && page.document_id == document_id)
            return id;
    // Ids start at 1 and are not reused, so the command bridge can take 0 to mean that no page was
    // made yet, and an old id cannot reach a newer page.
    std::uint64_t id = m_next_page++;
    Page page;
    page.view = view;
    page.document_id = document_id;
    m_pages.emplace(id, std::move(page));
    return id;
}

// Call this last: the lock may be released on return, so the caller must not touch shared state
// afterwards. One pending flush serves all pages, and the captured pointer keeps the hub alive
// until it has run.
void ChannelHub::schedule_flush(std::unique_lock<std::mutex>& lock) {
    if (m_flush_scheduled)
        return;
    m_flush_scheduled = true;
    lock.unlock();
    post_to_main([self = shared_from_this()] { self->flush(); });
}

base::Result<void> ChannelHub::send(std::uint64_t page_id, std::uint64_t channel,
                                    std::string json_text) {
    if (!base::is_valid_utf8(json_text) || base::has_nul(json_text))
        return base::fail(base::ErrorKind::invalid_input,
                          "channel message refused: it is not UTF-8 text without a NUL");
    std::unique_lock lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return base::fail("channel closed: the page is gone");
    // The size has to be read before the next line moves the text away.
    page->second.undelivered[channel] += json_text.size();
    page->second.queue.push_back({channel, std::move(json_text)});
    // A busy or held page needs no flush now: `delivered` or `load_ended` posts one later. With
    // four calls outstanding, a fifth message just waits in the queue.
    if (page->second.in_flight < in_flight_limit && !page->second.held)
        schedule_flush(lock);
    return base::ok();
}

std::size_t ChannelHub::undelivered_bytes(std::uint64_t page_id, std::uint64_t channel) {
    std::lock_guard lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return 0;
    auto bytes = page->second.undelivered.find(channel);
    return bytes == page->second.undelivered.end() ? 0 : bytes->second;
}

bool ChannelHub::page_alive(std::uint64_t page_id) {
    std::lock_guard lock(m_mutex);
    return m_pages.contains(page_id);
}

bool ChannelHub::page_current(std::uint64_t page_id) {
    std::lock_guard lock(m_mutex);
    const auto page = m_pages.find(page_id);
    // A page held by a load is still alive but not current, which is where this differs from
    // `page_alive`.
    return page != m_pages.end() && !page->second.held;
}

void ChannelHub::delivered(std::uint64_t page_id,
                           const std::vector<std::pair<std::uint64_t, std::size_t>>& parts) {
    std::unique_lock lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return;
    for (auto [channel, bytes] : parts) {
        auto undelivered = page->second.undelivered.find(channel);
        if (undelivered == page->second.undelivered.end())
            continue;
        // The clamp keeps the unsigned count from wrapping below zero. Channels that reach zero
        // are erased, so the map holds only those with bytes outstanding.
        undelivered->second -= std::min(bytes, undelivered->second);
        if (undelivered->second == 0)
            page->second.undelivered.erase(undelivered);
    }
    if (page->second.in_flight > 0)
        --page->second.in_flight;
    if (!page->second.queue.empty() && !page->second.held)
        schedule_flush(lock);
}

void ChannelHub::flush() {
    struct Delivery {
        PageConnection* view;
        std::string document_id;
        std::string batch;
        std::uint64_t page;
        std::vector<std::pair<std::uint64_t, std::size_t>> parts; // channel, bytes
    };
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(m_mutex);
        // Cleared under the same lock that gathers the batches, so a message queued after this
        // pass can post a flush of its own.
        m_flush_scheduled = false;
        // Each page gives at most one batch per pass. What stays in its queue is not rescheduled
        // here but by `delivered`, when a call finishes.
        for (auto& [page_id, page] : m_pages) {
            if (page.queue.empty() || page.in_flight >= in_flight_limit || page.held)
                continue;
            // A message larger than the limit travels alone; otherwise the batch stays within it.
            std::size_t count = 0;
            std::size_t bytes = 0;
            // For messages of 600000, 400000 and 100000 bytes, the first two make 1000000 and fit
            // within 1048576; the third would make 1100000, so the batch stops at two.
            for (const auto& next : page.queue) {
                if (count > 0 && bytes + next.message.size() > batch_limit)
                    break;
                bytes += next.message.size();
                ++count;
            }
            // Consecutive messages of one channel share one group; the groups keep the order of
            // the queue. Each message is already JSON text, so the batch is written around the
            // texts as they are, into one buffer of the batch's final size.
            Delivery delivery{page.view, page.document_id, {}, page_id, {}};
            std::string& batch = delivery.batch;
            batch.reserve(bytes + count * 24 + 8);
            batch += '[';
            // Empty means no group is open yet, which a plain number could not express because 0
            // is a real channel.
            std::optional<std::uint64_t> open_channel;
            for (; count > 0; --count) {
                auto& next = page.queue.front();
                // Messages 1 and 2 on channel 7, 3 on channel 0 and 4 on channel 7 give
                // [[7,[1,2]],[0,[3]],[7,[4]]]. Channel 7 then has two entries in `parts`, and
                // `delivered` subtracts them one after the other.
                if (open_channel != next.channel) {
                    if (open_channel)
                        batch += "]],";
                    batch += '[';
                    batch += std::to_string(next.channel);
                    batch += ",[";
                    open_channel = next.channel;
                    delivery.parts.emplace_back(next.channel, 0);
                } else {
                    batch += ',';
                }
                batch += next.message;
                delivery.parts.back().second += next.message.size();
                page.queue.pop_front();
            }
            batch += "]]]";
            // The slot is taken before the batch is handed over, so a delivery that finishes at
            // once has a count to give back.
            ++page.in_flight;
            deliveries.push_back(std::move(delivery));
        }
    }
    // Outside the lock: a page may finish a delivery at once, which re-enters the hub.
    for (auto& delivery : deliveries)
        delivery.view->deliver_in_bridge_world(
            delivery.document_id, std::move(delivery.batch),
            [hub = weak_from_this(), page = delivery.page, parts = std::move(delivery.parts)] {
                // The callback holds the hub weakly, so an unfinished delivery does not prolong
                // its life; once the hub is gone there are no counts left to update.
                if (auto alive = hub.lock())
                    alive->delivered(page, parts);
            });
}

} // namespace shell
