// The GTK and WebKit wiring of the shell's windows: the web view adapter, the main window with
// its menu, scripts and bridge handler, and the engine's signals turned into the hub's and the
// program's lifecycle events.
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/url.h"
#include "config/startup_config.h"
#include "core/bridge_scripts.h"
#include "core/channel_hub.h"
#include "gtk/shell_internal.h"
#include "shell/main_thread.h"

namespace shell {

// The view and window pointers are borrowed: no reference is taken here, so destroying the window
// is not held up by this object.
WebViewImpl::WebViewImpl(std::string label, std::string window_label, WebKitWebView* view,
                         GtkWindow* window)
    : m_label(std::move(label)), m_window_label(std::move(window_label)), m_view(view),
      m_window(window) {
    // GObject writes null into these two members when the widget goes, which is how alive() and
    // the null checks below learn of it. The members' addresses are registered, so the object must
    // stay where it was built; it is held through a shared_ptr and not moved.
    g_object_add_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
    g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
}

WebViewImpl::~WebViewImpl() {
    // A widget that outlives this object would later write null into freed memory unless the
    // registration is taken back. A member that is already null has no registration left to
    // remove.
    if (m_view)
        g_object_remove_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
    if (m_window)
        g_object_remove_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
}

std::string WebViewImpl::current_url() const {
    // A closed view and a view that has no address yet both give an empty string.
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri ? uri : "";
}

void WebViewImpl::on_web_process_terminated(WebProcessTerminatedHook hook) {
    // Hooks add up and run in the order they were added; there is no way to remove one. A hook
    // must not add another while web_process_terminated walks the list, since growing the vector
    // would invalidate the walk.
    m_terminated_hooks.push_back(std::move(hook));
}

base::Result<void> WebViewImpl::load_url(const std::string& url) {
    if (!m_view)
        return base::fail("the web view " + m_label + " is closed");
    // Success means only that the load was requested. How it goes is reported later through the
    // view's load signals.
    webkit_web_view_load_uri(m_view, url.c_str());
    return base::ok();
}

void WebViewImpl::focus_window() {
    if (m_window)
        gtk_window_present(m_window);
}

void WebViewImpl::web_process_terminated(WebProcessTerminationReason reason) {
    for (const auto& hook : m_terminated_hooks)
        hook(*this, reason);
}

// Both paths call `finished` once and not before this method returns, so the caller can count on
// the same order for a live view and a closed one. It tells that the attempt is over, not that the
// page took the batch: an engine error ends in the same call.
void WebViewImpl::deliver_in_bridge_world(const std::string& document_id, std::string batch,
                                          std::function<void()> finished) {
    if (!m_view) {
        // Gone: the engine would never call back, so the delivery ends here, on a later turn.
        post_to_main(std::move(finished));
        return;
    }
    // The batch travels as a function argument, not inside a script: its text is neither escaped
    // here nor parsed as script there, and the relay gets it as one string. The variant borrows
    // the text (with its terminating zero) and frees it when the engine is done with it; it is
    // trusted, since the hub admits only UTF-8 without a NUL (validating a whole batch again
    // here would cost the main thread about a quarter of its time on a fast stream).
    auto* text = new std::string(std::move(batch));
    // The size counts the terminating zero, which a GVariant string must contain: "abc" is passed
    // as 4 bytes. From here on the variant owns `text`, and the string must not be changed.
    GVariant* batch_value = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, text);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "id", g_variant_new_string(document_id.c_str()));
    g_variant_dict_insert_value(&arguments, "batch", batch_value);
    // The dictionary comes back with a floating reference. Sinking it gives this method a
    // reference of its own, which it drops after the call; the batch goes when the last holder
    // lets go.
    GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
    // The engine's callback is a plain function with one data pointer, so the function object
    // moves to the heap and its ownership passes to the callback.
    auto* done = new std::function<void()>(std::move(finished));
    // The body runs in the bridge's private world, the one the relay script is injected into, and
    // finds "id" and "batch" as its arguments. The length -1 means the body ends at its zero.
    webkit_web_view_call_async_javascript_function(
        m_view, bridge_delivery_body, -1, values, bridge_world_name, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Taken over first, so the function object is freed on every way out of the callback.
            std::unique_ptr<std::function<void()>> finished(
                static_cast<std::function<void()>*>(data));
            GError* error = nullptr;
            // The finish call has to be made to collect the outcome, though neither the value nor
            // the error is used. On failure the value is null and the error is set; both are
            // released here.
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error))
                g_object_unref(value);
            g_clear_error(&error);
            (*finished)();
        },
        done);
    g_variant_unref(values);
}

WebKitWebView* native_webview(const WebView& view) {
    // The cast is unchecked: it relies on the view being a WebViewImpl. The result is null once
    // the view is destroyed, so callers test it, and they should not keep it across turns of the
    // main loop.
    return static_cast<const WebViewImpl&>(view).webkit_view();
}

GtkWindow* native_window(const WebView& view) {
    return static_cast<const WebViewImpl&>(view).gtk_window();
}

namespace {

// What one menu entry needs when it is activated. It holds a copy of the id, so the entry does not
// depend on the item list it was built from.
struct MenuActivation {
    ShellApp* app;
    std::string id;
};

// Fills a menu bar or a submenu, calling itself for nested menus. Only entries without a submenu
// get a handler: for File with Quit inside, choosing Quit reports its id, while opening File
// reports nothing. The app pointer is bare, so the app must outlive the menu.
void append_items(ShellApp* app, GtkWidget* shell, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.submenu) {
            GtkWidget* submenu = gtk_menu_new();
            append_items(app, submenu, *item.submenu);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        } else {
            // The connection owns the MenuActivation and deletes it when the entry goes or the
            // handler is disconnected.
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

// Gives a new reference that the caller must release, or null when the record has no icon.
GdkPixbuf* window_icon(const config::StartupConfigRecord& record) {
    if (!record.default_window_icon)
        return nullptr;
    const auto& icon = *record.default_window_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // The pixels are 8-bit RGBA with no padding between rows, so a row takes width * 4 bytes: 128
    // for a 32-pixel icon. The data must hold height such rows. The pixbuf keeps its own reference
    // to the bytes, which are a copy of the record's.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace

GtkWidget* ShellApp::build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    // The bar is a snapshot of m_menu, so the menu has to be filled before the main window is
    // created; later changes to it do not appear here.
    append_items(this, bar, m_menu.items);
    return bar;
}

// Ids the shell handles itself are settled first, and only the rest reach the program's menu
// handler. With "main" gone, an editing or minimize id does nothing and is still not passed on.
void ShellApp::on_menu_item(const std::string& id) {
    auto main = webview(config::main_window_label);
    auto* view = main ? native_webview(*main) : nullptr;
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
        // This is ShellApp::exit, not the C library's function of the same name.
        exit(0);
    } else if (id == "__shell_minimize__") {
        if (main && native_window(*main))
            gtk_window_iconify(native_window(*main));
    } else if (m_hooks.menu_event) {
        m_hooks.menu_event(*this, id);
    }
}

void ShellApp::on_load_changed(WebViewImpl* source, LoadStep step) {
    std::shared_ptr<WebViewImpl> view;
    // `source` is only compared by address until it is found in the registry, so a step from an
    // unregistered view is dropped without touching it. The shared pointer then keeps the view in
    // memory even if a hook changes the registry.
    for (const auto& candidate : m_webviews)
        if (candidate.get() == source)
            view = candidate;
    if (!view || !view->alive())
        return;
    PageConnection* connection = view.get();
    switch (step) {
    case LoadStep::started:
        // The hub hears of the step before the page-load hook does, so whatever the hook sends
        // meets the hub's new state.
        m_hub->load_started(connection);
        // A chooser belongs to the document that asked for it: what is picked there must not
        // reach the next one.
        close_file_chooser(*view);
        break;
    case LoadStep::committed:
        m_hub->load_committed(connection);
        return; // not a step the hook hears
    case LoadStep::finished:
        m_hub->load_ended(connection);
        break;
    }
    // A plain load reaches the hook twice, as started and then finished. The URL is read at the
    // moment of each call, so the two can differ after a redirect.
    if (m_hooks.page_load)
        m_hooks.page_load(*this, *view,
                          PageLoadEvent{step == LoadStep::started ? PageLoadEvent::Kind::started
                                                                  : PageLoadEvent::Kind::finished,
                                        view->current_url()});
}

namespace {

// Runs one pass over the kept answers, asking the hub which pages still live. The result tells
// whether another pass is needed.
bool sweep_answers_once(AnswerStore& answers, ChannelHub& hub) {
    return answers.sweep(AnswerStore::Clock::now(),
                         [&hub](std::uint64_t page) { return hub.page_alive(page); });
}

} // namespace

void ShellApp::sweep_answers() {
    // The first pass runs at once, and a timer is added only if it leaves something to watch. The
    // flag keeps a second call from adding a second timer.
    if (m_sweeping_answers || !sweep_answers_once(*m_answers, *m_hub))
        return;
    m_sweeping_answers = true;
    g_timeout_add_seconds(
        1,
        +[](gpointer data) -> gboolean {
            // The timer holds a bare pointer to the app, which must therefore outlive it.
            auto* app = static_cast<ShellApp*>(data);
            if (sweep_answers_once(*app->m_answers, *app->m_hub))
                return G_SOURCE_CONTINUE;
            // Cleared together with removing the timer: were it left set, later calls would return
            // early and no timer would start again.
            app->m_sweeping_answers = false;
            return G_SOURCE_REMOVE;
        },
        this);
}

WebKitWebView* ShellApp::automation_webview() {
    auto main = webview(config::main_window_label);
    // Automation is given the existing "main" view rather than a new one, or null if that view is
    // absent or closed.
    return main ? native_webview(*main) : nullptr;
}

// Builds the window from the first definition only. The order matters: the context and its scheme
// come before the view, the scripts and handlers before the load, so the first document already
// has the whole bridge.
base::Result<void> ShellApp::create_main_window() {
    const auto& definitions = m_record->config.windows;
    if (definitions.empty())
        return base::fail("the configuration defines no window");
    const config::WindowDefinition& definition = definitions.front();

    // The context is set up once and kept, so the scheme and the automation handler are not
    // registered twice. Plain windows are built in the same context.
    if (!m_context) {
        m_context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            m_context, app_scheme,
            +[](WebKitURISchemeRequest* request, gpointer data) {
                static_cast<ShellApp*>(data)->serve_asset(request);
            },
            this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(m_context), app_scheme);
        if (m_automation) {
            // Automation must be allowed on the context for a session to start; the view created
            // below must also be marked as controlled by it.
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(
                m_context, "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                    WebKitApplicationInfo* info = webkit_application_info_new();
                    webkit_application_info_set_name(info, "kesh-security-desktop");
                    webkit_application_info_set_version(info, 0, 4, 0);
                    webkit_automation_session_set_application_info(session, info);
                    webkit_application_info_unref(info);
                    // The outer handler passes its own data on, so the inner one also receives the
                    // app.
                    g_signal_connect(session, "create-web-view",
                                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                         return static_cast<ShellApp*>(data)->automation_webview();
                                     }),
                                     data);
                }),
                this);
        }
    }

    // This setting belongs to the whole process, so it also affects other windows. Without a
    // configured theme the desktop's choice stays.
    if (definition.theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     *definition.theme == config::Theme::dark, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(definition.width),
                                static_cast<int>(definition.height));
    // Either limit alone is enough to set the hint, and the absent one becomes 0: a minimum width
    // of 800 with no height gives 800 by 0.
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
        // The window keeps a reference of its own, so this one can go.
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Scripts run in the order they are added, at document start and so before the page's own.
    // They go into the top frame only; embedded frames do not get them.
    if (m_record->page_api_scripts)
        for (const auto& source : *m_record->page_api_scripts) {
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
    // Added after the page API scripts and into the same world, so it runs when they have
    // finished. Keep it behind any script added to that group.
    WebKitUserScript* seal =
        webkit_user_script_new(page_api_seal_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, seal);
    webkit_user_script_unref(seal);
    // The relay runs in the bridge's private world: it shares the document with the page but not
    // its JavaScript globals. Delivery and the message handler use the same world name, and all
    // three must agree.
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

    // The context, content manager and automation flag can be given only at construction, so they
    // cannot be set on the view afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", m_automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    auto impl =
        std::make_shared<WebViewImpl>(definition.label, definition.label, view, GTK_WINDOW(window));
    // Registered before any signal is connected, since on_load_changed ignores views it cannot
    // find here. The handlers below hold the bare pointer `raw`, which lasts as long as the
    // registry keeps its share.
    m_webviews.push_back(impl);
    auto* raw = impl.get();

    // The handler exists only in the bridge's private world; connect before registering.
    struct BridgeTarget {
        ShellApp* app;
        WebViewImpl* view;
    };
    // The signal's detail is the handler's name, so only messages posted to that handler arrive
    // here.
    g_signal_connect_data(
        content,
        (std::string("script-message-with-reply-received::") + bridge_handler_name).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            auto* target = static_cast<BridgeTarget*>(data);
            std::string envelope;
            // A message that is not a string goes on as an empty envelope, so it too gets a reply.
            if (jsc_value_is_string(value)) {
                char* raw = jsc_value_to_string(value);
                envelope = raw;
                g_free(raw);
            }
            std::string answers = target->app->on_bridge_message(target->view, envelope);
            // The reply value is made in the context the message came from, which is the private
            // world's.
            JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), answers.c_str());
            // The engine holds its own copy now: a large answer's text goes before the engine
            // carries the reply, not after.
            std::string().swap(answers);
            webkit_script_message_reply_return_value(reply, text);
            g_object_unref(text);
            // TRUE tells the engine that the reply has been dealt with here.
            return TRUE;
        }),
        new BridgeTarget{this, raw},
        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
        GConnectFlags(0));
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, bridge_handler_name, bridge_world_name))
        return base::fail("the command bridge could not be registered");
    // Released only now because the handler setup above still used it; the view holds its own
    // reference.
    g_object_unref(content);

    struct LoadTarget {
        ShellApp* app;
        WebViewImpl* view;
    };
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            auto* target = static_cast<LoadTarget*>(data);
            // A redirect event matches none of these branches and is dropped.
            if (event == WEBKIT_LOAD_STARTED)
                target->app->on_load_changed(target->view, ShellApp::LoadStep::started);
            else if (event == WEBKIT_LOAD_COMMITTED)
                target->app->on_load_changed(target->view, ShellApp::LoadStep::committed);
            else if (event == WEBKIT_LOAD_FINISHED)
                target->app->on_load_changed(target->view, ShellApp::LoadStep::finished);
        }),
        new LoadTarget{this, raw},
        [](gpointer data, GClosure*) { delete static_cast<LoadTarget*>(data); }, GConnectFlags(0));
    // The engine's reason is cast to the shell's enum by number. These checks stop the build if
    // the two lists ever differ.
    static_assert(static_cast<int>(WebProcessTerminationReason::crashed) ==
                  WEBKIT_WEB_PROCESS_CRASHED);
    static_assert(static_cast<int>(WebProcessTerminationReason::exceeded_memory_limit) ==
                  WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
    static_assert(static_cast<int>(WebProcessTerminationReason::terminated_by_api) ==
                  WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
    // Shares ownership of the hub instead of going through the app, so the hub exists for as long
    // as the connection does.
    struct ProcessTarget {
        std::shared_ptr<ChannelHub> hub;
        WebViewImpl* view;
    };
    g_signal_connect_data(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            auto* target = static_cast<ProcessTarget*>(data);
            // The hub lets go of the dead process's pages and the chooser closes before the hooks
            // run, so a hook that loads a page again starts after that cleanup.
            target->hub->web_process_gone(target->view);
            close_file_chooser(*target->view);
            target->view->web_process_terminated(
                static_cast<WebProcessTerminationReason>(static_cast<int>(reason)));
        }),
        new ProcessTarget{m_hub, raw},
        [](gpointer data, GClosure*) { delete static_cast<ProcessTarget*>(data); },
        GConnectFlags(0));
    // A destroyed view's pages fail their next send instead of queueing for nobody.
    g_signal_connect_data(
        view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            // This connection has a ProcessTarget of its own, because each connection deletes the
            // one it was given.
            auto* target = static_cast<ProcessTarget*>(data);
            target->hub->view_closed(target->view);
            close_file_chooser(*target->view);
        }),
        new ProcessTarget{m_hub, raw},
        [](gpointer data, GClosure*) { delete static_cast<ProcessTarget*>(data); },
        GConnectFlags(0));
    // A failed navigation away from the program's own page (the loader, offline) keeps that page,
    // which shows its own connection error and retry button, instead of the engine's error page.
    g_signal_connect(
        view, "load-failed",
        G_CALLBACK(
            +[](WebKitWebView* view, WebKitLoadEvent, char*, GError* error, gpointer) -> gboolean {
                // A cancelled load, such as one replaced by a newer navigation, is left to the
                // engine's default handling.
                if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
                    return FALSE;
                const char* current = webkit_web_view_get_uri(view);
                if (!current)
                    return FALSE;
                const auto url = base::Url::parse(current);
                // TRUE suppresses the engine's error page. An address that does not parse, or is
                // not one of the program's pages, gives FALSE, and the engine shows its own.
                return url && is_app_page(*url);
            }),
        nullptr);
    // Closing this view ends the program, unlike a plain window, where only that window goes.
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
    // The menu bar keeps its natural height, and the view takes the rest of the window.
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // Started last, so the handlers above hear the first load from its beginning. The slash is
    // added here: "index.html" becomes the origin followed by "/index.html", so the configured
    // path should not begin with one.
    webkit_web_view_load_uri(view, (std::string(app_page_origin) + "/" + definition.url).c_str());
    // A window configured as not visible still loads its page; it only stays hidden until
    // something shows it.
    if (definition.visible)
        gtk_widget_show_all(window);
    // Puts keyboard input in the page rather than in the menu bar.
    if (definition.focus)
        gtk_widget_grab_focus(GTK_WIDGET(view));
    return base::ok();
}

} // namespace shell
