// The desktop notification client against a real bus daemon of the test's own. The notification
// daemon is a small stand-in on that bus (a real one needs a display): it answers Notify and
// reports actions. Only the daemon that showed a notification may report a click on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "notifications/agent_notifications.h"
#include "notifications/desktop_notifications.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

// A bus daemon of this test only; ends with the fixture.
class PrivateBus {
public:
    PrivateBus() {
        GError* error = nullptr;
        m_daemon = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon",
                                    "--session", "--nofork", "--print-address=1", nullptr);
        if (!m_daemon) {
            g_clear_error(&error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_daemon));
        gsize length = 0;
        if (char* line = g_data_input_stream_read_line(lines, &length, nullptr, nullptr)) {
            m_address = line;
            g_free(line);
        }
        g_object_unref(lines);
    }
    ~PrivateBus() {
        if (m_daemon) {
            g_subprocess_force_exit(m_daemon);
            g_subprocess_wait(m_daemon, nullptr, nullptr);
            g_object_unref(m_daemon);
        }
    }
    const std::string& address() const { return m_address; }

private:
    GSubprocess* m_daemon = nullptr;
    std::string m_address;
};

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

void emit_action(GDBusConnection* from, std::uint32_t id, const char* key) {
    g_dbus_connection_emit_signal(from, nullptr, path, interface, "ActionInvoked",
                                  g_variant_new("(us)", id, key), nullptr);
    // A round trip through the bus: once answered, the bus has passed the signal on, so what
    // any connection sends after this reaches the client after it.
    GVariant* bus_id = g_dbus_connection_call_sync(
        from, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (bus_id)
        g_variant_unref(bus_id);
}

// The stand-in daemon: owns the service's name and answers Notify with ids from 7 on, on a thread
// of its own so that the client's blocking call can be answered.
class StandInDaemon {
public:
    explicit StandInDaemon(const std::string& address) {
        m_thread = std::thread([this, address] { run(address); });
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return m_started; });
    }
    ~StandInDaemon() {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    GDBusConnection* connection() const { return m_connection; }

private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        m_connection = connect(address);
        static const char* xml = "<node><interface name='org.freedesktop.Notifications'>"
                                 "<method name='Notify'><arg type='s' direction='in'/>"
                                 "<arg type='u' direction='in'/><arg type='s' direction='in'/>"
                                 "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                 "<arg type='as' direction='in'/>"
                                 "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                                 "<arg type='u' direction='out'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer) {
                static std::atomic<unsigned> next_id{7};
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(m_connection, path, info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", interface, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        if (owned)
            g_variant_unref(owned);
        {
            std::lock_guard lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        g_main_loop_run(m_loop);
        g_object_unref(m_connection);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
};

// Runs this thread's main context until `done` holds or a generous limit passes.
template <class Condition> bool iterate_until(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
    return done();
}

class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus.address().empty())
            GTEST_SKIP() << "dbus-daemon is not available";
    }
    PrivateBus bus;
};

TEST_F(DesktopNotificationsTest, WithoutADaemonShowFailsAndReturns) {
    auto client = notifications::DesktopNotifications::connect_address(bus.address());
    ASSERT_TRUE(client) << client.error();
    EXPECT_FALSE((*client)->show(notifications::agent_input_notification("chat-1")));
}

TEST_F(DesktopNotificationsTest, OnlyTheShowingDaemonsClickReachesTheListener) {
    StandInDaemon daemon(bus.address());
    auto client = notifications::DesktopNotifications::connect_address(bus.address());
    ASSERT_TRUE(client) << client.error();
    std::vector<notifications::NotificationAction> heard;
    (*client)->add_action_listener(
        [&heard](const notifications::NotificationAction& action) { heard.push_back(action); });

    auto shown = (*client)->show(notifications::agent_input_notification("chat-7"));
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, 7u);

    // Another client of the bus forges a click first: it is not the daemon, so nothing happens.
    GDBusConnection* forger = connect(bus.address());
    emit_action(forger, 7, "default");
    // Then the daemon reports a click on a notification it never showed us, and on ours.
    emit_action(daemon.connection(), 8, "default");
    emit_action(daemon.connection(), 7, "default");
    ASSERT_TRUE(iterate_until([&] { return !heard.empty(); }));
    // Signals of one sender arrive in order, and every earlier one was heard before this one.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].action_id, "tap");
    EXPECT_EQ(notifications::clicked_chat_id(heard[0]), "chat-7");

    // Once the daemon reports the notification closed, its clicks are no longer heard; the
    // next notification (id 8) is.
    g_dbus_connection_emit_signal(daemon.connection(), nullptr, path, interface,
                                  "NotificationClosed", g_variant_new("(uu)", 7u, 2u), nullptr);
    emit_action(daemon.connection(), 7, "default");
    auto again = (*client)->show(notifications::agent_input_notification("chat-9"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 8u);
    emit_action(forger, 8, "default");
    emit_action(daemon.connection(), 8, "other");
    emit_action(daemon.connection(), 8, "default");
    ASSERT_TRUE(iterate_until([&] { return heard.size() >= 3; }));
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[1].action_id, "other");
    EXPECT_EQ(notifications::clicked_chat_id(heard[1]), std::nullopt);
    EXPECT_EQ(notifications::clicked_chat_id(heard[2]), "chat-9");
    g_object_unref(forger);
}

} // namespace
