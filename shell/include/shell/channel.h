#pragma once
// Page channels: a page creates a channel and passes its reference as a command argument; the
// native side sends messages to it from any thread. A send queues the message and returns; the
// main thread delivers queued messages in batches. Messages arrive in the order sent, each
// exactly once. A channel whose page is gone (navigation, closed view, crashed web process)
// fails its next send, and a new page never receives an old page's messages.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace shell {

// Channel references travel as this prefix followed by the page's decimal channel id.
inline constexpr std::string_view channel_reference_prefix = "__KESH_CHANNEL__:";

class ChannelHub;

class Channel {
public:
    Channel(std::shared_ptr<ChannelHub> hub, std::uint64_t page, std::uint64_t id);

    // Queues `message`; fails with "channel closed: the page is gone" once its page has gone.
    base::Result<void> send(const nlohmann::json& message) const;
    // Queues already-serialised JSON text.
    base::Result<void> send_text(std::string json_text) const;

    // Bytes queued and not yet delivered to the page (for senders that must not outrun it).
    std::size_t undelivered_bytes() const;
    // Whether the channel's page is still there: false once a send would fail (for senders that
    // must notice a gone page while they have nothing to send).
    bool page_alive() const;

    std::uint64_t id() const { return m_id; }
    // The hub's id of the page (one document in one web view) the channel belongs to.
    std::uint64_t page() const { return m_page; }

private:
    std::shared_ptr<ChannelHub> m_hub;
    std::uint64_t m_page;
    std::uint64_t m_id;
};

} // namespace shell
