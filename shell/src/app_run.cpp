// Building and running the application: plugins, the main window, the menu and the event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bridge_scripts.h"
#include "channel_hub.h"
#include "config/startup_config.h"
#include "shell/main_thread.h"
#include "shell/plugins.h"
#include "shell_internal.h"

namespace shell {

// Brings the application up, runs it and takes it down. The builder collects hooks and plugins,
// and build_and_run() hands them to a ShellApp, whose build() settles the menu and initialises
// plugins before run() enters the GTK loop. The loop's first task creates the main window, with
// its scripts, bridge handler and load signals, and then tells plugins and hooks that the program
// is ready. Signals, menu and window events all leave through exit(), after which run() does the
// exit work and build_and_run() may start the program again.
static const base::log::Target log_target("shell");

class WebViewImpl;
void register_webview(std::vector<std::shared_ptr<WebViewImpl>>& list,
                      std::shared_ptr<WebViewImpl> view);
std::shared_ptr<WebViewImpl> make_webview(std::string label, std::string window_label,
                                          WebKitWebView* view, GtkWindow* window);

// Runs before the loop and the window exist. A failing menu hook or plugin stops it at once with
// an error, and plugins initialised earlier stay in m_plugins.
base::Result<void> ShellApp::build() {
    Menu menu = default_application_menu();
    if (m_hooks.menu)
        menu = KESH_TRY(m_hooks.menu(*this));
    m_menu = std::move(menu);
    // The shell's own modules come first; then the program's plugins, in the order it gave them.
    std::vector<std::unique_ptr<Plugin>> ordered;
    ordered.push_back(plugins::app());
    ordered.push_back(plugins::window());
    ordered.push_back(plugins::webview());
    ordered.push_back(plugins::path());
    for (auto& plugin : m_hooks.plugins)
        ordered.push_back(std::move(plugin));
    m_hooks.plugins.clear();
    for (auto& plugin : ordered) {
        if (auto initialized = plugin->initialize(*this); !initialized)
            return base::fail("plugin " + plugin->name() +
                              " failed to initialise: " + initialized.error());
        // Stored only after its initialize has succeeded, so each plugin can look up those before
        // it by name, but not itself or later ones.
        m_plugins.push_back(std::move(plugin));
    }
    return base::ok();
}

namespace {

// One is allocated for each item without a submenu. The signal's destroy function deletes it with
// the connection, and the id is a copy, so it does not depend on the menu data.
struct MenuActivation {
    ShellApp* app;
    std::string id;
};

// Calls itself for submenus. An item with a submenu gets no activate handler, so its id does not
// reach on_menu_item.
void append_items(ShellApp* app, GtkWidget* shell, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.submenu) {
            GtkWidget* submenu = gtk_menu_new();
            append_items(app, submenu, *item.submenu);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        } else {
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* activation = static_cast<MenuActivation*>(data);
                    activation->app->on_menu_item(activation->id);
                }),
                new MenuActivation{app, item.id},
                [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
}

// Returns null without an icon; otherwise the caller owns the reference. Rows are packed at four
// bytes a pixel, so a 32 by 32 icon has a row length of 128 and needs 4096 bytes.
GdkPixbuf* window_icon(const config::StartupConfigRecord& record) {
    if (!record.default_window_icon)
        return nullptr;
    const auto& icon = *record.default_window_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The pixbuf holds its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace

// Reads m_menu, so build() must have run first. The new bar has a floating reference, which the
// box in create_main_window takes over.
GtkWidget* ShellApp::build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    append_items(this, bar, m_menu.items);
    return bar;
}

// Built-in ids are handled here and the rest go to the program's menu_event hook. Editing and
// minimise ids are consumed even when the main view is gone, so the hook does not see them.
void ShellApp::on_menu_item(const std::string& id) {
    auto main = webview(config::main_window_label);
    auto* view = main ? static_cast<WebKitWebView*>(main->native_webview()) : nullptr;
    static const std::pair<const char*, const char*> editing[] = {
        {"__shell_undo__", WEBKIT_EDITING_COMMAND_UNDO},
        {"__shell_redo__", WEBKIT_EDITING_COMMAND_REDO},
        {"__shell_cut__", WEBKIT_EDITING_COMMAND_CUT},
        {"__shell_copy__", WEBKIT_EDITING_COMMAND_COPY},
        {"__shell_paste__", WEBKIT_EDITING_COMMAND_PASTE},
        {"__shell_select_all__", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [item, command] : editing) {
        if (id == item) {
            if (view)
                webkit_web_view_execute_editing_command(view, command);
            return;
        }
    }
    if (id == "__shell_quit__") {
        exit(0);
    } else if (id == "__shell_minimize__") {
        if (main && main->native_window())
            gtk_window_iconify(GTK_WINDOW(main->native_window()));
    } else if (m_hooks.menu_event) {
        m_hooks.menu_event(*this, id);
    }
}

// Passes a load step first to the hub and then to the page_load hook, so the hub is up to date
// when the hook runs. A view that is not registered or has lost its widget is ignored.
void ShellApp::on_load_changed(WebViewImpl* source, LoadStep step) {
    std::shared_ptr<WebView> view;
    for (const auto& candidate : m_webviews)
        if (reinterpret_cast<WebViewImpl*>(candidate.get()) == source)
            view = candidate;
    if (!view || !view->native_webview())
        return;
    auto* native = static_cast<WebKitWebView*>(view->native_webview());
    switch (step) {
    case LoadStep::started:
        m_hub->load_started(native);
        break;
    case LoadStep::committed:
        m_hub->load_committed(native);
        return; // not a step the hook hears
    case LoadStep::finished:
        m_hub->load_ended(native);
        break;
    }
    if (m_hooks.page_load)
        m_hooks.page_load(*this, *view,
                          PageLoadEvent{step == LoadStep::started ? PageLoadEvent::Kind::started
                                                                  : PageLoadEvent::Kind::finished,
                                        view->current_url()});
}

// Automation drives the main view that already exists instead of a new one. The result is null
// when that view is gone.
WebKitWebView* ShellApp::automation_webview() {
    auto main = webview(config::main_window_label);
    return main ? static_cast<WebKitWebView*>(main->native_webview()) : nullptr;
}

// Builds the window from the first window definition; further definitions are not read here. The
// order matters: the scheme is registered before the view exists, and scripts and signal handlers
// are in place before the first load.
base::Result<void> ShellApp::create_main_window() {
    const auto& definitions = m_record->config.windows;
    if (definitions.empty())
        return base::fail("the configuration defines no window");
    const config::WindowDefinition& definition = definitions.front();

    // The default context belongs to WebKit, so no reference is released here. The test keeps the
    // scheme from being registered a second time.
    if (!m_context) {
        m_context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            m_context, app_scheme,
            +[](WebKitURISchemeRequest* request, gpointer data) {
                static_cast<ShellApp*>(data)->serve_asset(request);
            },
            this, nullptr);
        // Gives the scheme the standing of https, so what is loaded from it does not count as
        // mixed content on a secure page.
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(m_context), app_scheme);
        if (m_automation) {
            // Must be allowed on the context before a session can start. The session then asks for
            // a view through create-web-view and receives the main one.
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(
                m_context, "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                    WebKitApplicationInfo* info = webkit_application_info_new();
                    webkit_application_info_set_name(info, "kesh-security-desktop");
                    webkit_application_info_set_version(info, 0, 4, 0);
                    webkit_automation_session_set_application_info(session, info);
                    webkit_application_info_unref(info);
                    g_signal_connect(session, "create-web-view",
                                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                         return static_cast<ShellApp*>(data)->automation_webview();
                                     }),
                                     data);
                }),
                this);
        }
    }

    // This setting holds for the whole GTK application, not just this window. Without a configured
    // theme the user's own preference stands.
    if (definition.theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     *definition.theme == config::Theme::dark, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(definition.width),
                                static_cast<int>(definition.height));
    // A side that is not configured counts as 0, so a minimum width of 600 alone gives 600 by 0
    // and leaves the height free.
    if (definition.min_width || definition.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(definition.min_width.value_or(0));
        geometry.min_height = static_cast<int>(definition.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (definition.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), definition.decorations);
    if (GdkPixbuf* icon = window_icon(*m_record)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Scripts with the same injection time run in the order they are added. The page API scripts
    // therefore come first and the seal script after them; added the other way round, the seal
    // would run before the API exists.
    if (m_record->page_api_scripts)
        for (const auto& source : *m_record->page_api_scripts) {
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
    WebKitUserScript* seal =
        webkit_user_script_new(page_api_seal_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, seal);
    webkit_user_script_unref(seal);
    // The relay runs in a script world of its own: it shares the document with the page but not
    // its JavaScript variables. The message handler below is registered under the same world name,
    // and the two must match for the relay to find it.
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        bridge_relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);

    WebKitSettings* settings = webkit_settings_new();
    if (definition.user_agent)
        webkit_settings_set_user_agent(settings, definition.user_agent->c_str());
    webkit_settings_set_enable_javascript(settings, definition.javascript_enabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // The context, the content manager and the automation flag can only be set while the view is
    // being constructed, so they are passed here and not through setters later.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", m_automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    auto impl = make_webview(definition.label, definition.label, view, GTK_WINDOW(window));
    // Registered before any signal is connected and before the load starts, because
    // on_bridge_message and on_load_changed look the view up in m_webviews and do nothing useful
    // for one they cannot find.
    register_webview(m_webviews, impl);
    // The signal data below keeps this bare pointer. It stays valid because m_webviews holds a
    // share of the view.
    auto* raw = impl.get();

    // The handler exists only in the bridge's private world; connect before registering.
    struct BridgeTarget {
        ShellApp* app;
        WebViewImpl* view;
    };
    g_signal_connect_data(
        content,
        (std::string("script-message-with-reply-received::") + bridge_handler_name).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            auto* target = static_cast<BridgeTarget*>(data);
            return target->app->on_bridge_message(target->view, value, reply);
        }),
        new BridgeTarget{this, raw},
        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
        GConnectFlags(0));
    // Registration fails when the name is already taken in that world. Without the handler no
    // command could reach the program, so the window is given up.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, bridge_handler_name, bridge_world_name))
        return base::fail("the command bridge could not be registered");
    g_object_unref(content);

    struct LoadTarget {
        ShellApp* app;
        WebViewImpl* view;
    };
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            auto* target = static_cast<LoadTarget*>(data);
            if (event == WEBKIT_LOAD_STARTED)
                target->app->on_load_changed(target->view, ShellApp::LoadStep::started);
            else if (event == WEBKIT_LOAD_COMMITTED)
                target->app->on_load_changed(target->view, ShellApp::LoadStep::committed);
            else if (event == WEBKIT_LOAD_FINISHED)
                target->app->on_load_changed(target->view, ShellApp::LoadStep::finished);
        }),
        new LoadTarget{this, raw},
        [](gpointer data, GClosure*) { delete static_cast<LoadTarget*>(data); }, GConnectFlags(0));
    // Lets the hub know that the page's process has ended, in which case no further load step may
    // come from that page. The hub is passed as a bare pointer, which m_hub keeps valid.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
            static_cast<ChannelHub*>(data)->web_process_gone(view);
        }),
        m_hub.get());
    // A failed navigation away from the program's own page (the loader, offline) keeps that page,
    // which shows its own connection error and retry button, instead of the engine's error page.
    g_signal_connect(
        view, "load-failed",
        G_CALLBACK(
            +[](WebKitWebView* view, WebKitLoadEvent, char*, GError* error, gpointer) -> gboolean {
                // A load is also cancelled when a newer navigation replaces it. That is not a
                // connection failure, so it is left to the default handling.
                if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
                    return FALSE;
                const char* current = webkit_web_view_get_uri(view);
                // TRUE tells WebKit that the failure has been handled, which suppresses its error
                // page. On any other page, or with no address yet, the default error page appears.
                return current && g_str_has_prefix(current, app_page_origin);
            }),
        nullptr);
    // Comes when the page's script closes its window; it ends the program just as the window's
    // close button does.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<ShellApp*>(data)->exit(0);
                     }),
                     this);
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<ShellApp*>(data)->exit(0);
                         return TRUE; // the window goes with the process, after the exit work
                     }),
                     this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The menu bar keeps its natural height, and the view, packed to expand and fill, takes the
    // rest of the window.
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // Comes after the handlers are connected, so the hub sees this load from its first step. With
    // "index.html" as the configured url the address is app_page_origin, a slash and index.html.
    webkit_web_view_load_uri(view, (std::string(app_page_origin) + "/" + definition.url).c_str());
    if (definition.visible)
        gtk_widget_show_all(window);
    if (definition.focus)
        gtk_widget_grab_focus(GTK_WIDGET(view));
    return base::ok();
}

// Blocks until exit() ends the loop, then does the exit work and returns the code that exit()
// stored.
int ShellApp::run() {
    // GLib calls these back from the main loop, not inside the signal handler, so ordinary code
    // such as exit() may run here.
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                static_cast<ShellApp*>(data)->exit(0);
                // Keeps the source installed, so a second SIGTERM or SIGINT is caught too while
                // the loop still runs, instead of killing the process by its default action.
                return G_SOURCE_CONTINUE;
            },
            this);

    // Start-up is queued so that it runs inside the loop, where posted work and GTK events can
    // follow it. The high priority puts it ahead of sources with default priority.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto* app = static_cast<ShellApp*>(data);
            if (auto created = app->create_main_window(); !created) {
                std::fprintf(stderr, "error: the main window could not be created: %s\n",
                             created.error().c_str());
                // Ends the process without destructors or atexit handlers, as the program is only
                // half started and has no window to go on with.
                std::_Exit(1);
            }
            // From here on add_plugin() calls on_ready itself; plugins already in the list get
            // theirs in the loop below. Only then do the setup hook and the ready event follow, so
            // both can count on started plugins.
            app->m_ready = true;
            for (auto& plugin : app->m_plugins)
                plugin->on_ready(*app);
            if (app->m_hooks.setup)
                app->m_hooks.setup(*app);
            if (app->m_hooks.run_event)
                app->m_hooks.run_event(*app, RunEvent::ready);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);

    gtk_main();
    // The loop is gone: nothing posted from now on can run, so answer whoever waits for it
    // instead of leaving a worker blocked while the exit work waits for that worker.
    end_main_thread_work();
    // The exit event comes after the loop has ended and waiting workers have been released, so a
    // hook may wait for its workers but cannot have work done on the main thread by posting it.
    if (m_hooks.run_event)
        m_hooks.run_event(*this, RunEvent::exit);
    return m_exit_code;
}

bool ShellApp::wants_restart() const {
    return m_restart;
}

// ---- The builder ----------------------------------------------------------------------------

struct ShellBuilder::Hooks : shell::Hooks {};

ShellBuilder::ShellBuilder()
    : m_hooks(std::make_unique<Hooks>()), m_state(std::make_shared<StateStore>()) {}
// Defined here, where Hooks is a complete type, because the unique_ptr needs its full definition
// to destroy it.
ShellBuilder::~ShellBuilder() = default;

// As with the other single hooks below, a second call replaces the first; only plugin() adds to
// what is there.
ShellBuilder& ShellBuilder::menu(MenuBuilder builder) {
    m_hooks->menu = std::move(builder);
    return *this;
}
ShellBuilder& ShellBuilder::on_menu_event(MenuHandler handler) {
    m_hooks->menu_event = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
    m_hooks->invoke = std::move(handler);
    return *this;
}
// The order of these calls is kept: build() initialises the plugins in this order, after the
// shell's own modules.
ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    m_hooks->plugins.push_back(std::move(plugin));
    return *this;
}
ShellBuilder& ShellBuilder::on_page_load(PageLoadHook hook) {
    m_hooks->page_load = std::move(hook);
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    m_hooks->setup = std::move(hook);
    return *this;
}

// Uses the builder up: hooks and plugins are moved into the application, so a second call would
// start without them. The state store is shared, not moved.
int ShellBuilder::build_and_run(config::StartupConfigRecord record, int argc, char** argv,
                                RunEventHandler on_run_event) {
    std::vector<std::string> arguments;
    bool automation = false;
    // Starts at 1 to skip the program name. The automation switch is recognised at any position
    // and left out of the arguments the application sees.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0)
            automation = true;
        else
            arguments.emplace_back(argv[i]);
    }
    // Marks this thread before any plugin or hook can run, so work posted to the main thread has a
    // known destination.
    mark_main_thread();
    // GTK is given no command line, so it removes no options of its own and they remain in the
    // arguments. Without a display gtk_init ends the process.
    gtk_init(nullptr, nullptr);

    shell::Hooks hooks = std::move(static_cast<shell::Hooks&>(*m_hooks));
    hooks.run_event = std::move(on_run_event);
    auto* app = new ShellApp(std::move(record), m_state, std::move(hooks), std::move(arguments),
                             automation);
    if (auto built = app->build(); !built) {
        std::fprintf(stderr, "error: the application could not be built: %s\n",
                     built.error().c_str());
        std::_Exit(1);
    }
    int status = app->run();
    // execv replaces the process image and keeps the process id. The original argv is passed, so
    // the automation switch applies again. It returns only on failure; then the error is logged
    // and the normal exit status is used.
    if (app->wants_restart()) {
        // Start the program anew in this process's place, with its original arguments.
        execv("/proc/self/exe", argv);
        log_target.error("restart failed: {}", std::strerror(errno));
    }
    return status; // the application object stays: workers may still refer to it until exit
}

} // namespace shell
