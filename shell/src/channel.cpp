#include "shell/channel.h"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "channel_hub.h"
#include "shell/main_thread.h"

namespace shell {

Channel::Channel(std::shared_ptr<ChannelHub> hub, std::uint64_t page, std::uint64_t id)
    : m_hub(std::move(hub)), m_page(page), m_id(id) {}

base::Result<void> Channel::send(const nlohmann::json& message) const {
    return m_hub->send(m_page, m_id, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<void> Channel::send_text(std::string json_text) const {
    return m_hub->send(m_page, m_id, std::move(json_text));
}

std::size_t Channel::undelivered_bytes() const { return m_hub->undelivered_bytes(m_page, m_id); }

namespace {

// One evaluate call carries at most this much message text; the rest waits for the next turn
// so a fast sender cannot build a script of unbounded size.
constexpr std::size_t batch_limit = 1 << 20;

struct Delivery {
    std::weak_ptr<ChannelHub> hub;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> parts; // page, channel, bytes
};

} // namespace

std::uint64_t ChannelHub::page_for(WebKitWebView* view, const std::string& document_id) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, page] : m_pages)
        if (page.view == view && page.document_id == document_id && page.alive)
            return id;
    std::uint64_t id = m_next_page++;
    m_pages[id] = Page{view, document_id, true, {}};
    return id;
}

void ChannelHub::close_pages_of(WebKitWebView* view) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        if (it->second.view == view)
            it = m_pages.erase(it);
        else
            ++it;
    }
}

base::Result<void> ChannelHub::send(std::uint64_t page_id, std::uint64_t channel, std::string json_text) {
    std::unique_lock lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end() || !page->second.alive)
        return base::fail("channel closed: the page is gone");
    auto& queue = page->second.channels[channel];
    queue.undelivered += json_text.size();
    queue.messages.push_back(std::move(json_text));
    if (!m_flush_scheduled) {
        m_flush_scheduled = true;
        lock.unlock();
        post_to_main([self = shared_from_this()] { self->flush(); });
    }
    return base::ok();
}

std::size_t ChannelHub::undelivered_bytes(std::uint64_t page_id, std::uint64_t channel) {
    std::lock_guard lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return 0;
    auto queue = page->second.channels.find(channel);
    return queue == page->second.channels.end() ? 0 : queue->second.undelivered;
}

void ChannelHub::delivered(std::uint64_t page_id, std::uint64_t channel, std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    auto page = m_pages.find(page_id);
    if (page == m_pages.end())
        return;
    auto queue = page->second.channels.find(channel);
    if (queue == page->second.channels.end())
        return;
    queue->second.undelivered -= std::min(bytes, queue->second.undelivered);
    if (queue->second.undelivered == 0 && queue->second.messages.empty())
        page->second.channels.erase(queue);
}

void ChannelHub::flush() {
    struct Script {
        WebKitWebView* view;
        std::string text;
        Delivery delivery;
    };
    std::vector<Script> scripts;
    {
        std::lock_guard lock(m_mutex);
        m_flush_scheduled = false;
        bool more = false;
        for (auto& [page_id, page] : m_pages) {
            std::size_t budget = batch_limit;
            for (auto& [channel_id, queue] : page.channels) {
                if (queue.messages.empty())
                    continue;
                Script script{page.view, {}, {weak_from_this(), {}}};
                script.text = "window.__KESH__&&window.__KESH__.__deliver(\"" + page.document_id +
                              "\"," + std::to_string(channel_id) + ",[";
                std::size_t bytes = 0;
                bool first = true;
                while (!queue.messages.empty() && (first || bytes < budget)) {
                    if (!first)
                        script.text += ',';
                    script.text += queue.messages.front();
                    bytes += queue.messages.front().size();
                    queue.messages.pop_front();
                    first = false;
                }
                script.text += "]);";
                script.delivery.parts.emplace_back(page_id, channel_id, bytes);
                budget -= std::min(budget, bytes);
                more = more || !queue.messages.empty();
                scripts.push_back(std::move(script));
            }
        }
        if (more) {
            m_flush_scheduled = true;
            post_to_main([self = shared_from_this()] { self->flush(); });
        }
    }
    for (auto& script : scripts) {
        auto* delivery = new Delivery(std::move(script.delivery));
        webkit_web_view_evaluate_javascript(
            script.view, script.text.data(), static_cast<gssize>(script.text.size()), nullptr,
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
                GError* error = nullptr;
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                g_clear_error(&error);
                if (auto hub = delivery->hub.lock())
                    for (auto [page, channel, bytes] : delivery->parts)
                        hub->delivered(page, channel, bytes);
            },
            delivery);
    }
}

} // namespace shell
