/*
 * Talks to the desktop's notification daemon through GDBus. Connecting yields a shared client that
 * subscribes to two signals. Showing a notification sends Notify, waits for the daemon's id and
 * stores the extra data under it; an action signal looks that entry up and calls the listeners,
 * and a closing signal removes it. The table, its order list and the listeners share one mutex,
 * since showing and signal handling may happen on different threads.
 */
#include "notifications/desktop_notifications.h"

#include <algorithm>

#include <gio/gio.h>

namespace notifications {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";
// The action key the desktop notification protocol gives a click on the notification itself.
constexpr const char* default_action = "default";
constexpr const char* application_name = "Orvanta Vedurere";

// Takes ownership of `error`, which may be null. The message is copied before the GError is freed,
// so callers must not use their pointer afterwards.
base::Error error_of(GError* error) {
    base::Error failure = base::fail(error ? error->message : "unknown D-Bus error");
    g_clear_error(&error);
    return failure;
}

} // namespace

// Takes over the caller's reference to the connection; the destructor gives it back.
DesktopNotifications::DesktopNotifications(GDBusConnection* connection)
    : m_connection(connection) {}

DesktopNotifications::~DesktopNotifications() {
    // An id of 0 means the subscription was never made. Both are removed before the unref, while
    // the connection is still certain to exist.
    if (m_action_subscription)
        g_dbus_connection_signal_unsubscribe(m_connection, m_action_subscription);
    if (m_closed_subscription)
        g_dbus_connection_signal_unsubscribe(m_connection, m_closed_subscription);
    g_object_unref(m_connection);
}

base::Result<std::shared_ptr<DesktopNotifications>>
DesktopNotifications::adopt(GDBusConnection* connection) {
    // subscribe() is a separate step because weak_from_this() gives an empty pointer until a
    // shared_ptr owns the object, so it cannot run in the constructor. The constructor is private,
    // which rules out make_shared.
    std::shared_ptr<DesktopNotifications> client(new DesktopNotifications(connection));
    client->subscribe();
    return client;
}

base::Result<std::shared_ptr<DesktopNotifications>> DesktopNotifications::connect_session() {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection)
        return error_of(error);
    return adopt(connection);
}

base::Result<std::shared_ptr<DesktopNotifications>>
DesktopNotifications::connect_address(const std::string& address) {
    GError* error = nullptr;
    // Unlike the shared session connection, this one is opened for this client alone. The flags
    // make it authenticate as a client and register with the bus, which gives it a unique name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection)
        return error_of(error);
    return adopt(connection);
}

void DesktopNotifications::subscribe() {
    // A signal already queued when the client goes away finds it gone instead of dangling.
    using Weak = std::weak_ptr<DesktopNotifications>;
    // The `+` turns the lambda into a plain function pointer, as the C interface needs. It can
    // capture nothing, so the client arrives through `data`.
    auto callback = +[](GDBusConnection*, const char* sender, const char*, const char*,
                        const char* signal, GVariant* parameters, gpointer data) {
        if (auto client = static_cast<Weak*>(data)->lock())
            client->on_signal(sender, signal, parameters);
    };
    // GLib calls this once per subscription when its data is no longer needed. Each subscription
    // therefore gets its own heap-allocated Weak; a shared one would be deleted twice.
    auto release = +[](gpointer data) { delete static_cast<Weak*>(data); };
    // Sender checked per notification in on_signal: only the daemon that showed a notification
    // may report what happened to it.
    m_action_subscription = g_dbus_connection_signal_subscribe(
        m_connection, nullptr, interface_name, "ActionInvoked", object_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, callback, new Weak(weak_from_this()), release);
    m_closed_subscription = g_dbus_connection_signal_subscribe(
        m_connection, nullptr, interface_name, "NotificationClosed", object_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, callback, new Weak(weak_from_this()), release);
}

void DesktopNotifications::on_signal(const char* sender, const char* signal, void* raw) {
    auto* parameters = static_cast<GVariant*>(raw);
    const std::string from = sender ? sender : "";
    const std::string name = signal ? signal : "";
    // The type is checked before unpacking, because g_variant_get requires a format that matches
    // the value.
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* key = nullptr;
        // "&s" borrows the string from `parameters`: it must not be freed and is valid only as
        // long as they are.
        g_variant_get(parameters, "(u&s)", &id, &key);
        NotificationAction action;
        std::vector<ActionListener> listeners;
        {
            std::lock_guard lock(m_mutex);
            auto shown = m_shown.find(id);
            // Daemons number their notifications themselves, so an id alone proves nothing; the
            // sender must also be the one recorded when it was shown.
            if (shown == m_shown.end() || shown->second.daemon != from)
                return;
            action.action_id = std::string(key) == default_action ? std::string(tap_action) : key;
            action.extra = shown->second.extra;
            // Copied so that the listeners run after the lock is released. The mutex is not
            // recursive, and a listener that added another listener would otherwise deadlock.
            listeners = m_listeners;
        }
        for (const auto& listener : listeners)
            listener(action);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        std::lock_guard lock(m_mutex);
        auto shown = m_shown.find(id);
        if (shown == m_shown.end() || shown->second.daemon != from)
            return;
        m_shown.erase(shown);
        // Both containers must lose the id together, because the size limit in show() is measured
        // on the order list.
        std::erase(m_shown_order, id);
    }
}

void DesktopNotifications::add_action_listener(ActionListener listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

base::Result<std::uint32_t> DesktopNotifications::show(const DesktopNotification& notification) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of pairs, a key followed by its label, so these two strings make up
    // one action.
    g_variant_builder_add(&actions, "s", default_action);
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 replaces no earlier notification, the empty string names no icon, and -1 leaves the
    // expiry to the daemon. The call also consumes both builders.
    GVariant* body =
        g_variant_new("(susssasa{sv}i)", application_name, 0u, "", notification.title.c_str(),
                      notification.body.c_str(), &actions, &hints, -1);

    GDBusMessage* call =
        g_dbus_message_new_method_call(service_name, object_path, interface_name, "Notify");
    // The message takes over the floating `body`, so it is not released separately.
    g_dbus_message_set_body(call, body);
    GError* error = nullptr;
    // Working with whole messages keeps the reply's header, from which the daemon's unique name is
    // read below.
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        m_connection, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<int>(call_timeout.count()),
        nullptr, nullptr, &error);
    g_object_unref(call);
    if (!reply)
        return error_of(error);
    // A refusal also arrives as a non-null reply, so it has to be converted into an error
    // explicitly.
    if (g_dbus_message_to_gerror(reply, &error)) {
        g_object_unref(reply);
        return error_of(error);
    }
    GVariant* answer = g_dbus_message_get_body(reply);
    if (!answer || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)"))) {
        g_object_unref(reply);
        return base::fail("the notification service answered Notify with an unexpected reply");
    }
    guint32 id = 0;
    g_variant_get(answer, "(u)", &id);
    const char* daemon = g_dbus_message_get_sender(reply);
    // `answer` and `daemon` belong to the reply, so the name is copied here, before the unref.
    Shown shown{daemon ? daemon : "", notification.extra};
    g_object_unref(reply);

    std::lock_guard lock(m_mutex);
    // If the daemon hands out an id that is still kept, the entry is replaced but keeps its place
    // in the order; a second order entry would break the match between list and table.
    if (!m_shown.contains(id))
        m_shown_order.push_back(id);
    m_shown[id] = std::move(shown);
    // With 64 entries kept, a new id makes 65, and the oldest one is dropped from both containers.
    while (m_shown_order.size() > kept_notifications) {
        m_shown.erase(m_shown_order.front());
        m_shown_order.erase(m_shown_order.begin());
    }
    return id;
}

} // namespace notifications
