#pragma once
// A page for the shell's core without a display: it records the scripts the hub asks it to run
// in the bridge's world and finishes them when the test says so, as the engine would later.

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "page_connection.h"
#include "shell/shell.h"

namespace shell_test {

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
    void evaluate_in_bridge_world(std::string script, std::function<void()> finished) override {
        m_scripts.push_back(std::move(script));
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
    // The scripts evaluated since the last call.
    std::vector<std::string> take_scripts() { return std::exchange(m_scripts, {}); }

private:
    std::string m_url;
    std::string m_label;
    std::string m_window_label;
    std::vector<std::string> m_scripts;
    std::deque<std::function<void()>> m_pending;
};

// Runs what was posted to the main thread until nothing is left.
inline void run_posted_work() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// One delivery script taken apart: the document it names and its [channel, [messages]] groups.
struct Delivery {
    std::string document;
    nlohmann::json groups;
};

inline Delivery parse_delivery(const std::string& script) {
    // window.__keshRelay&&window.__keshRelay.deliver("{document}","{batch as a string literal}");
    const std::string call = "deliver(\"";
    const auto start = script.find(call) + call.size();
    const auto end = script.find('"', start);
    Delivery delivery{script.substr(start, end - start), nullptr};
    const auto literal_start = end + 2;
    const auto literal_end = script.rfind("\");");
    const auto text =
        nlohmann::json::parse(script.substr(literal_start, literal_end + 1 - literal_start));
    delivery.groups = nlohmann::json::parse(text.get<std::string>());
    return delivery;
}

// Every message of the scripts, in order, as (channel, message).
inline std::vector<std::pair<std::uint64_t, nlohmann::json>>
delivered_messages(const std::vector<std::string>& scripts) {
    std::vector<std::pair<std::uint64_t, nlohmann::json>> messages;
    for (const auto& script : scripts)
        for (const auto& group : parse_delivery(script).groups)
            for (const auto& message : group[1])
                messages.emplace_back(group[0].get<std::uint64_t>(), message);
    return messages;
}

} // namespace shell_test
