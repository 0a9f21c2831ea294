#pragma once
// Agent-input notifications: when the agent waits for the user's answer and the program is not
// in front, the page asks for a desktop notification naming the chat that waits; a click on it
// brings the main window forward and tells the page which chat to open.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "notifications/desktop_notifications.h"

namespace notifications {

inline constexpr std::string_view agent_input_title = "Kesh Vedurere needs your input";
inline constexpr std::string_view chat_id_key = "agentInputChatId";
inline constexpr std::string_view open_event = "agent-input-notification-open";
inline constexpr std::string_view invalid_request_text = "Invalid notification request";
inline constexpr std::string_view unavailable_text = "Notifications are unavailable for this page";

// A chat id: 1 to 256 bytes, neither "." nor "..", without control characters (below U+0020 and
// U+007F to U+009F) and without '#', '/', '?' and '\'. Ids travel into the page's routes, so
// nothing that could change a path or start a query passes.
bool is_chat_id(std::string_view text);

// The chat id a performed action opens: only a click ("tap") on a notification whose extra data
// holds the chat id as a JSON string that is_chat_id accepts.
std::optional<std::string> clicked_chat_id(const NotificationAction& action);

// The notification for `chat_id`: the title, no body, the chat id as extra data.
DesktopNotification agent_input_notification(std::string_view chat_id);

// The notification service as the program holds it: ready once set up with its click listener,
// never unset afterwards.
class AgentNotifications {
public:
    // Main thread, once, in setup.
    void set_ready(std::shared_ptr<DesktopNotifications> service);
    bool ready() const { return m_ready.load(std::memory_order_acquire); }

    // Shows the notification for `chat_id`; false when not ready or the service failed.
    // Blocks for at most one bus call; never on the main thread.
    bool show(std::string_view chat_id);

private:
    std::atomic<bool> m_ready{false};
    std::mutex m_mutex;
    std::shared_ptr<DesktopNotifications> m_service;
};

} // namespace notifications
