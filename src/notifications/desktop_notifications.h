#pragma once
// A client of the desktop's notification service (org.freedesktop.Notifications on the session
// bus): shows a notification with a title and extra data the program keeps, and tells its
// action listeners which action the user performed on which notification. Every bus call has a
// time limit, so a missing or stuck daemon never holds a caller for long.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace notifications {

struct DesktopNotification {
    std::string title;
    std::string body;
    // Extra data: key to JSON text. Kept by the program, never sent to the daemon.
    std::map<std::string, std::string> extra;
};

// One action on a shown notification. A click on the notification itself is the action "tap".
struct NotificationAction {
    std::string action_id;
    std::map<std::string, std::string> extra;
};

inline constexpr std::string_view tap_action = "tap";

class DesktopNotifications : public std::enable_shared_from_this<DesktopNotifications> {
public:
    using ActionListener = std::function<void(const NotificationAction&)>;

    // Connects to the session bus, or to the bus at `address`. Actions are heard in the main
    // context of the calling thread (the main thread in the program).
    static base::Result<std::shared_ptr<DesktopNotifications>> connect_session();
    static base::Result<std::shared_ptr<DesktopNotifications>>
    connect_address(const std::string& address);

    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Any thread.
    void add_action_listener(ActionListener listener);

    // Shows `notification` and answers the daemon's id for it. Blocks for at most the call
    // time-out; never call it on the main thread. Fails when no daemon answers in time or the
    // daemon refuses.
    base::Result<std::uint32_t> show(const DesktopNotification& notification);

    // Time limit of one bus call.
    static constexpr std::chrono::milliseconds call_timeout{5000};
    // Notifications whose extra data is kept at once; the oldest go first beyond it (a daemon
    // that never reports closing must not grow the table).
    static constexpr std::size_t kept_notifications = 64;

private:
    explicit DesktopNotifications(GDBusConnection* connection);
    static base::Result<std::shared_ptr<DesktopNotifications>> adopt(GDBusConnection* connection);
    void subscribe();
    void on_signal(const char* sender, const char* signal, void* parameters);

    struct Shown {
        std::string daemon; // the unique bus name that showed it: only it may report actions
        std::map<std::string, std::string> extra;
    };

    GDBusConnection* m_connection;
    unsigned m_action_subscription = 0;
    unsigned m_closed_subscription = 0;
    std::mutex m_mutex;
    std::vector<ActionListener> m_listeners;
    std::map<std::uint32_t, Shown> m_shown;
    std::vector<std::uint32_t> m_shown_order;
};

} // namespace notifications
