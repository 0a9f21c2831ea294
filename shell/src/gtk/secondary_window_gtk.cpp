// Windows beyond "main": a plain browser window without any part of the bridge, and the window
// steps the program takes on any web view's window.
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/shell_internal.h"
#include "shell/windows.h"

namespace shell {

void ShellApp::add_webview(std::shared_ptr<WebViewImpl> view) {
    // Closed views are dropped here so that opening and closing a window again and again does
    // not grow the registry.
    std::erase_if(m_webviews, [](const auto& existing) { return !existing->alive(); });
    m_webviews.push_back(std::move(view));
}

namespace windows {
namespace {

struct PolicyTarget {
    ShellApp* app;
    NavigationPolicy on_navigation;
    NewWindowPolicy on_new_window;
};

// Only a real click on a link counts: a script's assignment to location, a frame's load, a
// redirect and a script's synthetic click (which the engine does not mark as a gesture) do not.
// The engine asks again for each redirect of a clicked link with the click's type and gesture,
// so a redirect is told apart by itself: the server, not the user, chose where it goes.
NavigationRequest request_of(WebKitNavigationAction* action) {
    NavigationRequest request;
    if (WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action))
        if (const char* uri = webkit_uri_request_get_uri(uri_request))
            request.url = uri;
    request.user_initiated = webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                             webkit_navigation_action_is_user_gesture(action) &&
                             !webkit_navigation_action_is_redirect(action);
    return request;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    auto* target = static_cast<PolicyTarget*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE; // what a response is (page, download) is the engine's default
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const NavigationRequest request =
        request_of(webkit_navigation_policy_decision_get_navigation_action(navigation));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Refused before the engine asks for a window; the program decides where the URL goes.
        webkit_policy_decision_ignore(decision);
        if (target->on_new_window)
            target->on_new_window(*target->app, request);
        return TRUE;
    }
    const bool allow = target->on_navigation &&
                       target->on_navigation(*target->app, request) == NavigationAnswer::allow;
    if (allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// window.open and links with a target that reach the engine's window creation: the program
// hears the request and no window is ever created.
GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* target = static_cast<PolicyTarget*>(data);
    if (target->on_new_window)
        target->on_new_window(*target->app, request_of(action));
    return nullptr;
}

GtkWindow* window_of(WebView& view) {
    return native_window(view);
}

} // namespace

base::Result<void> create_plain_window(App& app, PlainWindowOptions options) {
    auto& shell_app = static_cast<ShellApp&>(app);
    WebKitWebContext* context = shell_app.web_context();
    if (!context)
        return base::fail("the main window does not exist yet");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    if (options.min_width || options.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = options.min_width;
        geometry.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }

    // A content manager of its own, left empty: no page API script, no relay and no message
    // handler exist for this view in any world or frame.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
        "is-controlled-by-automation", shell_app.automation() ? TRUE : FALSE, nullptr));
    g_object_unref(content);

    auto impl =
        std::make_shared<WebViewImpl>(options.label, options.label, view, GTK_WINDOW(window));
    auto* target = new PolicyTarget{&shell_app, std::move(options.on_navigation),
                                    std::move(options.on_new_window)};
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(decide_policy), target,
        [](gpointer data, GClosure*) { delete static_cast<PolicyTarget*>(data); },
        GConnectFlags(0));
    g_signal_connect(view, "create", G_CALLBACK(create_web_view), target);

    // The engine asks to close the view when automation ends its window, or when the page may
    // close itself as a browser would let it: the window goes with it; the program goes on.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    shell_app.add_webview(std::move(impl));
    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(window);
    return base::ok();
}

base::Result<void> unminimize(WebView& view) {
    GtkWindow* window = window_of(view);
    if (!window)
        return base::fail("window not found");
    gtk_window_deiconify(window);
    return base::ok();
}

base::Result<void> show(WebView& view) {
    GtkWindow* window = window_of(view);
    if (!window)
        return base::fail("window not found");
    gtk_widget_show(GTK_WIDGET(window));
    return base::ok();
}

base::Result<void> set_focus(WebView& view) {
    GtkWindow* window = window_of(view);
    if (!window)
        return base::fail("window not found");
    gtk_window_present(window);
    return base::ok();
}

base::Result<bool> is_focused(WebView& view) {
    GtkWindow* window = window_of(view);
    if (!window)
        return base::fail("window not found");
    return static_cast<bool>(gtk_window_has_toplevel_focus(window));
}

base::Result<void> navigate(WebView& view, const std::string& url) {
    WebKitWebView* web_view = native_webview(view);
    if (!web_view)
        return base::fail("webview not found");
    if (url.empty())
        return base::fail("empty URL");
    webkit_web_view_load_uri(web_view, url.c_str());
    return base::ok();
}

} // namespace windows
} // namespace shell
