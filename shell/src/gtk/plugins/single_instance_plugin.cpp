// One running instance per user session. The first launch owns a name on the session bus and
// offers a method there; a later launch finds the name taken, hands its command line and working
// directory to that method and ends with status 0 before the program sets anything up.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gio/gio.h>

#include "base/log.h"
#include "config/startup_config.h"
#include "shell/plugins.h"
#include "shell/services.h"

namespace shell::plugins {

namespace {

// Claims a per-identifier name on the session bus during plugin initialization and so decides
// whether this process goes on or ends. The winner keeps an exported object whose method turns
// incoming calls into the program's callback. The loser packs its own command line and directory
// into one blocking call to that object and exits. Bus name, interface name and object path are
// all derived from the application identifier, so both processes work out the same address without
// sharing anything else. Failures before the name is decided are logged and startup carries on.
static const base::log::Target log_target("shell::single_instance");

// Used in the exported XML, in the check on incoming calls and in the forwarding call, so the two
// processes agree only while all three share this constant.
constexpr const char* method_name = "ExecuteCallback";
constexpr guint32 do_not_queue = 4; // RequestName flag: fail at once when the name is taken
// These two are reply codes of RequestName, a separate set from its flags: already_owner and
// do_not_queue are both 4 but are never compared with each other.
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;

// Bus names allow "-", interface names and object paths do not.
std::string without_dashes(std::string text) {
    for (char& c : text)
        if (c == '-')
            c = '_';
    return text;
}

// Only the dashes change here, the dots stay: "org.example.my-app" gives
// "org.example.my_app.SingleInstance", while the bus name keeps the dash.
std::string interface_name(const std::string& identifier) {
    return without_dashes(identifier) + ".SingleInstance";
}

// This process's command line, its program path first, as text the bus can carry.
std::vector<std::string> own_command_line() {
    // The kernel ends each argument with a zero byte, so the file must be read as binary and split
    // by hand. If it cannot be read, raw stays empty and the result is an empty list.
    std::ifstream stream("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        // For "app\0--x\0" (8 bytes) the first pass takes 0 to 3, the second 4 to 7, and start
        // becomes 8, which ends the loop. An empty argument between two zero bytes is kept as an
        // empty string, so positions do not shift.
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        arguments.push_back(services::lossy_utf8(std::string_view(raw).substr(start, end - start)));
        start = end + 1;
    }
    return arguments;
}

std::string own_working_directory() {
    // GLib returns an allocated string that must be freed; the text is copied out before that.
    gchar* folder = g_get_current_dir();
    std::string text = services::lossy_utf8(folder);
    g_free(folder);
    return text;
}

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(SingleInstanceCallback callback)
        : m_callback(std::move(callback)) {}

    std::string name() const override { return "single-instance"; }

    // Returns ok on each path that returns at all: without a bus, an object or a name the program
    // simply runs alone. The remaining path, where another process holds the name, ends the
    // process here.
    base::Result<void> initialize(App& app) override {
        m_app = &app;
        const std::string& identifier = app.config().config.identifier;
        // Shared by both bus calls below. GLib wants it null on entry, which holds because a
        // failed first call returns at once.
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) {
            log_target.warn("No session bus ({}); running without single-instance forwarding",
                            error->message);
            g_error_free(error);
            return base::ok();
        }
        // Losing the bus must not end the program.
        g_dbus_connection_set_exit_on_close(m_bus, FALSE);

        // The object goes up before the name is claimed, so a launch that finds the name can
        // call it at once.
        if (!export_object(identifier))
            return base::ok();

        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName",
            g_variant_new("(su)", single_instance_bus_name(identifier).c_str(), do_not_queue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            log_target.warn("Could not claim the single-instance name ({}); running on alone",
                            error->message);
            g_error_free(error);
            return base::ok();
        }
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        // With do_not_queue set, the bus does not put this process in a waiting line, so any other
        // outcome means another connection holds the name.
        if (outcome == primary_owner || outcome == already_owner)
            return base::ok();

        g_dbus_connection_unregister_object(m_bus, m_registration);
        forward_to_running_instance(identifier);
        // _exit skips exit handlers and static destructors and does not flush stdio, so buffered
        // output, such as log lines still held there, has to be written out first.
        std::fflush(nullptr);
        _exit(0);
    }

private:
    bool export_object(const std::string& identifier) {
        const std::string xml =
            "<node><interface name='" + interface_name(identifier) + "'><method name='" +
            method_name +
            "'><arg type='as' name='arguments' direction='in'/>"
            "<arg type='s' name='workingDirectory' direction='in'/></method></interface></node>";
        // The interface is described as XML and parsed, so GLib knows the argument types "as" and
        // "s" that on_call later unpacks.
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
        if (!node) {
            log_target.warn("Single-instance interface is invalid ({}); running on alone",
                            error->message);
            g_error_free(error);
            return false;
        }
        // The leading plus turns the lambda into a plain function pointer, and the user data
        // brings back the plugin. The two null entries are the property handlers; the interface
        // has no properties.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                static_cast<SingleInstancePlugin*>(data)->on_call(method, parameters, invocation);
            },
            nullptr,
            nullptr,
            {}};
        // The plugin passes itself as user data, so it must stay at this address for as long as
        // the object is registered. GLib takes its own reference to the interface description, so
        // the node can be released right after. An id of 0 means failure.
        m_registration = g_dbus_connection_register_object(
            m_bus, single_instance_object_path(identifier).c_str(), node->interfaces[0], &vtable,
            this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (m_registration == 0) {
            log_target.warn("Could not offer the single-instance service ({}); running on alone",
                            error->message);
            g_error_free(error);
            return false;
        }
        return true;
    }

    // Runs on the main thread: the object was exported from it, before its loop started.
    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (g_strcmp0(method, method_name) != 0) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method %s", method);
            return;
        }
        // "as" allocates an iterator that must be freed below, while "&s" only lends pointers into
        // parameters.
        GVariantIter* list = nullptr;
        const gchar* directory = nullptr;
        g_variant_get(parameters, "(as&s)", &list, &directory);
        std::vector<std::string> arguments;
        const gchar* argument = nullptr;
        while (g_variant_iter_loop(list, "&s", &argument))
            arguments.emplace_back(argument);
        g_variant_iter_free(list);
        // Arguments and directory are copied before the answer goes out, because answering gives
        // up the invocation, which keeps the parameters alive.
        std::string working_directory = directory ? directory : "";
        // Answer the second launch first: it only waits to be allowed to end.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m_callback)
            m_callback(*m_app, std::move(arguments), std::move(working_directory));
    }

    // Blocks until the other instance answers, which it does before running its callback, so a
    // slow callback does not hold up this process. A failure is only logged; the caller ends the
    // process either way.
    void forward_to_running_instance(const std::string& identifier) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& argument : own_command_line())
            g_variant_builder_add(&list, "s", argument.c_str());
        GError* error = nullptr;
        // The argument tuple "(ass)" is the string list followed by the directory, in the order
        // the XML declares; building it also uses up the list builder. Replies are not unpacked,
        // so no reply type is given.
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, single_instance_bus_name(identifier).c_str(),
            single_instance_object_path(identifier).c_str(), interface_name(identifier).c_str(),
            method_name, g_variant_new("(ass)", &list, own_working_directory().c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            log_target.error("Could not hand the command line to the running instance: {}",
                             error->message);
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
        log_target.info("Handed the command line to the running instance");
    }

    SingleInstanceCallback m_callback;
    App* m_app = nullptr;
    GDBusConnection* m_bus = nullptr;
    // Zero until the object is registered; needed to withdraw it when the name turns out to be
    // taken.
    guint m_registration = 0;
};

} // namespace

std::string single_instance_bus_name(const std::string& identifier) {
    return identifier + ".SingleInstance";
}

// Object paths are split by slashes and allow no dashes, so both are replaced:
// "org.example.my-app" becomes "/org/example/my_app/SingleInstance".
std::string single_instance_object_path(const std::string& identifier) {
    std::string path = "/" + without_dashes(identifier) + "/SingleInstance";
    for (char& c : path)
        if (c == '.')
            c = '/';
    return path;
}

std::unique_ptr<Plugin> single_instance(SingleInstanceCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

} // namespace shell::plugins
