/*
 * Builds the notification for a waiting chat and reads the chat id back from a click on it. The id
 * travels as JSON text under one key of the extra data; on a click that text is parsed and the id
 * must pass is_chat_id. AgentNotifications keeps the shared service behind a mutex and announces
 * it through an atomic flag.
 */
#include "notifications/agent_notifications.h"

#include <nlohmann/json.hpp>

namespace notifications {

bool is_chat_id(std::string_view text) {
    if (text.empty() || text.size() > 256 || text == "." || text == "..")
        return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and pass for
        // control characters.
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x20 || byte == 0x7f || byte == '#' || byte == '/' || byte == '?' ||
            byte == '\\')
            return false;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (byte == 0xc2 && index + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[index + 1]);
            // The second byte decides: C2 85 is refused, while C2 A0 passes.
            if (next >= 0x80 && next <= 0x9f)
                return false;
        }
    }
    return true;
}

std::optional<std::string> clicked_chat_id(const NotificationAction& action) {
    if (action.action_id != tap_action)
        return std::nullopt;
    auto entry = action.extra.find(std::string(chat_id_key));
    if (entry == action.extra.end())
        return std::nullopt;
    // With exceptions off, malformed JSON gives a discarded value, which is_string() turns away
    // just like a number or an object.
    auto value = nlohmann::json::parse(entry->second, nullptr, false);
    if (!value.is_string())
        return std::nullopt;
    auto chat_id = value.get<std::string>();
    if (!is_chat_id(chat_id))
        return std::nullopt;
    return chat_id;
}

DesktopNotification agent_input_notification(std::string_view chat_id) {
    DesktopNotification notification;
    notification.title = std::string(agent_input_title);
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    notification.extra.emplace(
        std::string(chat_id_key),
        nlohmann::json(chat_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return notification;
}

void AgentNotifications::set_ready(std::shared_ptr<DesktopNotifications> service) {
    {
        std::lock_guard lock(m_mutex);
        m_service = std::move(service);
    }
    // Stored after the service and with release order, so a thread that sees ready() return true
    // also finds the service set.
    m_ready.store(true, std::memory_order_release);
}

bool AgentNotifications::show(std::string_view chat_id) {
    std::shared_ptr<DesktopNotifications> service;
    {
        std::lock_guard lock(m_mutex);
        // The copy keeps the service alive during the bus call, which runs without the lock.
        service = m_service;
    }
    if (!service)
        return false;
    return service->show(agent_input_notification(chat_id)).ok();
}

} // namespace notifications
