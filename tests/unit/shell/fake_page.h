#pragma once
// A page for the shell's core without a display: it records the batches the hub hands to the
// bridge's world and finishes them when the test says so, as the engine would later.

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "core/page_connection.h"
#include "shell/shell.h"

namespace shell_test {

// One batch the hub handed to the page: the document it names and its JSON text.
struct SentBatch {
    std::string document;
    std::string batch;
};

class FakePage final : public shell::WebView, public shell::PageConnection {
public:
    explicit FakePage(std::string url, std::string label = "main")
        : m_url(std::move(url)), m_label(label), m_window_label(std::move(label)) {}

    const std::string& label() const override { return m_label; }
    const std::string& window_label() const override { return m_window_label; }
    std::string current_url() const override { return m_url; }
    bool alive() const override { return true; }
    void on_web_process_terminated(shell::WebProcessTerminatedHook) override {}
    base::Result<void> load_url(const std::string& url) override {
        m_url = url;
        return base::ok();
    }
    void focus_window() override {}
    void deliver_in_bridge_world(const std::string& document_id, std::string batch,
                                 std::function<void()> finished) override {
        m_batches.push_back({document_id, std::move(batch)});
        m_pending.push_back(std::move(finished));
    }

    void navigate(std::string url) { m_url = std::move(url); }
    std::size_t in_flight() const { return m_pending.size(); }
    // Ends the oldest outstanding evaluation, as the engine's callback would.
    void finish_one() {
        auto finished = std::move(m_pending.front());
        m_pending.pop_front();
        finished();
    }
    // The batches handed over since the last call.
    std::vector<SentBatch> take_batches() { return std::exchange(m_batches, {}); }

private:
    std::string m_url;
    std::string m_label;
    std::string m_window_label;
    std::vector<SentBatch> m_batches;
    std::deque<std::function<void()>> m_pending;
};

// Runs what was posted to the main thread until nothing is left.
inline void run_posted_work() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// One batch taken apart: the document it names and its [channel, [messages]] groups.
struct Delivery {
    std::string document;
    nlohmann::json groups;
};

inline Delivery parse_delivery(const SentBatch& sent) {
    return {sent.document, nlohmann::json::parse(sent.batch)};
}

// Every message of the batches, in order, as (channel, message).
inline std::vector<std::pair<std::uint64_t, nlohmann::json>>
delivered_messages(const std::vector<SentBatch>& batches) {
    std::vector<std::pair<std::uint64_t, nlohmann::json>> messages;
    for (const auto& sent : batches)
        for (const auto& group : parse_delivery(sent).groups)
            for (const auto& message : group[1])
                messages.emplace_back(group[0].get<std::uint64_t>(), message);
    return messages;
}

} // namespace shell_test
