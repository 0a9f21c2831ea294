#pragma once
// Queues page-channel messages from any thread and delivers them to their pages from the main
// thread, in batches, in order.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
public:
    // A page is one document in one web view, named by the document id its page API chose.
    // Returns the hub's id of that page, creating it on first use (main thread).
    std::uint64_t page_for(WebKitWebView* view, const std::string& document_id);
    // Every page of `view` is gone: its channels fail from now on (main thread).
    void close_pages_of(WebKitWebView* view);

    base::Result<void> send(std::uint64_t page, std::uint64_t channel, std::string json_text);
    std::size_t undelivered_bytes(std::uint64_t page, std::uint64_t channel);

private:
    // A page keeps one queue across its channels, so messages (and late invoke answers on
    // channel 0) reach it in the order they were sent. At most `in_flight_limit` evaluate calls
    // are outstanding per page: while the page is busy, messages gather into larger batches.
    struct Queued {
        std::uint64_t channel;
        std::string message;
    };
    struct Page {
        WebKitWebView* view = nullptr;
        std::string document_id;
        std::deque<Queued> queue;
        std::map<std::uint64_t, std::size_t> undelivered; // queued plus handed to the page and not yet run
        unsigned in_flight = 0;
    };

    void schedule_flush(std::unique_lock<std::mutex>& lock);
    void flush(); // main thread
    void delivered(std::uint64_t page, const std::vector<std::pair<std::uint64_t, std::size_t>>& parts);

    std::mutex m_mutex;
    std::uint64_t m_next_page = 1;
    std::unordered_map<std::uint64_t, Page> m_pages;
    bool m_flush_scheduled = false;
};

} // namespace shell
