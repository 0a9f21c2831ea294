/*
 * Queues JSON messages per page under one mutex and hands them to the page's relay in batches from
 * the main thread. A Channel carries just the hub and two ids: send() queues the text and asks for
 * a flush, flush() turns each ready queue into a script, and delivered() settles the byte counts
 * once that script has finished and asks for the next flush. Load events gate this: a starting
 * load holds the view's pages, its commit discards them, and its end without a commit releases
 * them. After a commit, admits() accepts no document until document_started() has named the new
 * one.
 */
#include "shell/channel.h"

#include <optional>
#include <vector>

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "bridge_scripts.h"
#include "channel_hub.h"
#include "shell/main_thread.h"

namespace shell {

Channel::Channel(std::shared_ptr<ChannelHub> hub, std::uint64_t page, std::uint64_t id)
    : m_hub(std::move(hub)), m_page(page), m_id(id) {}

// Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
// here.
base::Result<void> Channel::send(const nlohmann::json& message) const {
    return m_hub->send(m_page, m_id,
                       message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The text is spliced unparsed into an array shared with other messages, so it must be one
// complete JSON value or the whole batch becomes unreadable.
base::Result<void> Channel::send_text(std::string json_text) const {
    return m_hub->send(m_page, m_id, std::move(json_text));
}

std::size_t Channel::undelivered_bytes() const {
    return m_hub->undelivered_bytes(m_page, m_id);
}

namespace {

// One evaluate call carries at most this much message text; the rest waits for the next turn
// so a fast sender cannot build a script of unbounded size.
constexpr std::size_t batch_limit = 1 << 20;
constexpr unsigned in_flight_limit = 4;

// Travels through the evaluate call as its user data. The weak pointer lets a call finish after
// the hub is gone.
struct Delivery {
    std::weak_ptr<ChannelHub> hub;
    std::uint64_t page;
    std::vector<std::pair<std::uint64_t, std::size_t>> parts; // channel, bytes
};

} // namespace

// The caller must hold m_mutex. Queued messages and byte counts go with the pages.
void ChannelHub::close_pages(WebKitWebView* view) {
    std::erase_if(m_pages, [view](const auto& entry) { return entry.second.view == view; });
}

// Held pages still accept messages, but none are handed over until it is clear whether the old
// document stays.
void ChannelHub::load_started(WebKitWebView* view) {
    std::lock_guard lock(m_mutex);
    m_documents[view].loading = true;
    for (auto& [id, page] : m_pages)
        if (page.view == view)
            page.held = true;
}

void ChannelHub::load_committed(WebKitWebView* view) {
    std::lock_guard lock(m_mutex);
    close_pages(view);
    m_documents[view] = Documents{std::nullopt, false, true};
}

void ChannelHub::load_ended(WebKitWebView* view) {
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
    if (waiting)
        schedule_flush(lock);
}

// The first hello after a commit wins; a hello during a load, or a second one, changes nothing.
void ChannelHub::document_started(WebKitWebView* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    auto& documents = m_documents[view];
    if (documents.loading || !documents.awaiting_hello)
        return; // only the document a commit brought names itself the view's document
    documents.current = document_id;
    documents.awaiting_hello = false;
}

void ChannelHub::web_process_gone(WebKitWebView* view) {
    std::lock_guard lock(m_mutex);
    close_pages(view);
    m_documents[view] = Documents{};
}

bool ChannelHub::admits(WebKitWebView* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    auto documents = m_documents.find(view);
    return documents != m_documents.end() && !documents->second.loading &&
           documents->second.current && *documents->second.current == document_id;
}

std::uint64_t ChannelHub::page_for(WebKitWebView* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, page] : m_pages)
        if (page.view == view && page.document_id == document_id)
            return id;
    // Ids are never reused, so a channel left over from a closed page fails instead of reaching a
    // newer page.
    std::uint64_t id = m_next_page++;
    Page page;
    page.view = view;
    page.document_id = document_id;
    m_pages.emplace(id, std::move(page));
    return id;
}

// Needs the lock held and may return with it released, so callers must not touch shared state
// afterwards.
void ChannelHub::schedule_flush(std::unique_lock<std::mutex>& lock) {
    if (m_flush_scheduled)
        return;
    m_flush_scheduled = true;
    lock.unlock();
    post_to_main([self = shared_from_this()] { self->flush(); });
}

base::Result<void> ChannelHub::send(std::uint64_t page_id, std::uint64_t channel,
                                    std::string json_text) {
    std::unique_lock lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return base::fail("channel closed: the page is gone");
    // Counted before the move below empties the string.
    page->second.undelivered[channel] += json_text.size();
    page->second.queue.push_back({channel, std::move(json_text)});
    // A page that is busy or held needs no flush now: delivered() or load_ended() schedules one
    // when it can take more.
    if (page->second.in_flight < in_flight_limit && !page->second.held)
        schedule_flush(lock);
    return base::ok();
}

// Zero also means the page is gone, so it does not prove that the messages arrived.
std::size_t ChannelHub::undelivered_bytes(std::uint64_t page_id, std::uint64_t channel) {
    std::lock_guard lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return 0;
    auto bytes = page->second.undelivered.find(channel);
    return bytes == page->second.undelivered.end() ? 0 : bytes->second;
}

void ChannelHub::delivered(std::uint64_t page_id,
                           const std::vector<std::pair<std::uint64_t, std::size_t>>& parts) {
    std::unique_lock lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return;
    // A channel can occur twice, as when messages alternate 5, 7, 5, so each part looks its entry
    // up afresh. The subtraction is capped so the unsigned count cannot wrap.
    for (auto [channel, bytes] : parts) {
        auto undelivered = page->second.undelivered.find(channel);
        if (undelivered == page->second.undelivered.end())
            continue;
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
    struct Script {
        WebKitWebView* view;
        std::string text;
        Delivery* delivery;
    };
    std::vector<Script> scripts;
    {
        std::lock_guard lock(m_mutex);
        // Cleared under the same lock that guards the queues, so a message queued after this pass
        // schedules a new flush.
        m_flush_scheduled = false;
        for (auto& [page_id, page] : m_pages) {
            if (page.queue.empty() || page.in_flight >= in_flight_limit || page.held)
                continue;
            // Consecutive messages of one channel share one group; the groups keep the order of
            // the queue. The whole batch travels as one string literal to the relay, which hands
            // it to the page only if the page is still this document.
            auto* delivery = new Delivery{weak_from_this(), page_id, {}};
            std::string text =
                "window.__keshRelay&&window.__keshRelay.deliver(\"" + page.document_id + "\",\"[";
            std::size_t bytes = 0;
            std::optional<std::uint64_t> open_channel;
            // The size is tested before a message is added, so batches can overshoot: of three 700
            // KB messages, two go now and the third waits for delivered() to schedule another
            // flush.
            while (!page.queue.empty() && (bytes == 0 || bytes < batch_limit)) {
                auto& next = page.queue.front();
                // Messages a and b on channel 5, then c on channel 7, give [[5,[a,b]],[7,[c]]].
                if (open_channel != next.channel) {
                    if (open_channel)
                        text += "]],";
                    text += "[" + std::to_string(next.channel) + ",[";
                    open_channel = next.channel;
                    delivery->parts.emplace_back(next.channel, 0);
                } else {
                    text += ',';
                }
                base::append_json_string_body(text, next.message); // a script string literal's body
                bytes += next.message.size();
                delivery->parts.back().second += next.message.size();
                page.queue.pop_front();
            }
            text += "]]]\");";
            ++page.in_flight;
            scripts.push_back({page.view, std::move(text), delivery});
        }
    }
    // The mutex is free by now, so senders on other threads need not wait for WebKit.
    for (auto& script : scripts) {
        webkit_web_view_evaluate_javascript(
            script.view, script.text.data(), static_cast<gssize>(script.text.size()),
            bridge_world_name, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back ownership of the Delivery that flush() allocated.
                std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
                GError* error = nullptr;
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                // A failed script is settled like a successful one; otherwise its in-flight slot
                // would stay taken and four failures would stall the page.
                g_clear_error(&error);
                if (auto hub = delivery->hub.lock())
                    hub->delivered(delivery->page, delivery->parts);
            },
            script.delivery);
    }
}

} // namespace shell
