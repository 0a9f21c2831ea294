// "plugin:window|…" and "plugin:webview|…": read-only questions about the windows and web views
// (plus toggling maximisation). Sizes and positions are in physical pixels: the toolkit's
// logical units times the window's scale factor.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "gtk/native_handles.h"
#include "gtk/plugins/plugin_support.h"
#include "shell/plugins.h"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Answers page commands by reading live GTK and GDK state and turning it into JSON. A window
// command goes through on_window, which finds the target window and runs one small query function
// on it; web view commands find their view by its own label instead. The JSON helpers expect
// values already multiplied by the scale factor and round them to whole pixels. The plugins keep
// nothing but their command tables, so each answer reflects the moment of the call.
json size_json(double width, double height) {
    return json{{"width", static_cast<std::int64_t>(std::lround(width))},
                {"height", static_cast<std::int64_t>(std::lround(height))}};
}

json position_json(double x, double y) {
    return json{{"x", static_cast<std::int64_t>(std::lround(x))},
                {"y", static_cast<std::int64_t>(std::lround(y))}};
}

// Position and size are scaled separately: an area at 10,20 of 300 by 200 with scale 2 gives
// position 20,40 and size 600 by 400.
json rectangle_json(const GdkRectangle& area, double scale) {
    return json{{"position", position_json(area.x * scale, area.y * scale)},
                {"size", size_json(area.width * scale, area.height * scale)}};
}

// Accepts null and answers JSON null, so callers can pass on a failed monitor lookup without
// checking it first.
json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    const double scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    // The part of the monitor left over by panels and docks; it may equal the full geometry.
    GdkRectangle work_area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    const char* model = gdk_monitor_get_model(monitor);
    // The model can be unknown, in which case the page gets null as the name and not an empty
    // text.
    return json{{"name", model ? json(model) : json(nullptr)},
                {"position", position_json(geometry.x * scale, geometry.y * scale)},
                {"scaleFactor", scale},
                {"size", size_json(geometry.width * scale, geometry.height * scale)},
                {"workArea", rectangle_json(work_area, scale)}};
}

// The pointers are borrowed from the display and must not be released or kept beyond the call at
// hand. Without a display the list is empty.
std::vector<GdkMonitor*> monitors() {
    std::vector<GdkMonitor*> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return list;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
            list.push_back(monitor);
    return list;
}

// The monitor whose physical area holds the physical point, if any.
GdkMonitor* monitor_at(double x, double y) {
    for (GdkMonitor* monitor : monitors()) {
        const double scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // Left and top edges belong to the area, right and bottom ones do not, so two monitors
        // side by side never both claim their shared edge. With widths of 1920 at scale 1, x =
        // 1919 falls on the first and x = 1920 on the second.
        if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
            y < (area.y + area.height) * scale)
            return monitor;
    }
    return nullptr;
}

// A window that is not realized has no GDK surface yet and counts as having none of the states.
bool has_state(GtkWindow* window, GdkWindowState state) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface && (gdk_window_get_state(surface) & state) != 0;
}

// Dark if the application asks for it or if the theme's name ends in "-dark", whatever its case:
// "Adwaita-dark" is dark, "Adwaita" depends on the preference alone.
std::string theme_of(GtkWindow* window) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    // The theme name comes back as a fresh copy, so it is freed once it is in a std::string.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    std::string name = theme_name ? theme_name : "";
    g_free(theme_name);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of non-ASCII names can be where char is signed.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The length test comes first: on a shorter name size() - 5 would wrap around and compare
    // would throw.
    const bool dark_theme = name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0;
    return prefer_dark || dark_theme ? "dark" : "light";
}

// The window named by the optional "label" argument, else the calling web view's window.
base::Result<GtkWindow*> target_window(App& app, const Invocation& invocation) {
    // A "label" of the wrong type is meant to end the call with the argument error here and not
    // fall back to the caller's window.
    auto label = KESH_TRY(invocation.optional_string_argument("label"));
    const std::string wanted = label.value_or(invocation.window_label());
    // Windows are reached through their web views. Several views may carry the same window label,
    // so a view without a native window is passed over and the search goes on.
    for (const auto& view : app.webviews())
        if (view->window_label() == wanted && native_window(*view))
            return native_window(*view);
    return base::fail("window not found");
}

// Unlike target_window this looks up the view's own label. A successful result has a native web
// view, which lets callers use native_webview without a null check.
base::Result<std::shared_ptr<WebView>> target_webview(App& app, const Invocation& invocation) {
    auto label = KESH_TRY(invocation.optional_string_argument("label"));
    const std::string wanted = label.value_or(invocation.webview_label());
    if (auto view = app.webview(wanted); view && native_webview(*view))
        return view;
    return base::fail("webview not found");
}

// GTK reports a whole number; returning it as double keeps the later products in floating point.
double scale_of(GtkWindow* window) {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

// Origin of the window's own surface on the screen, without the frame a window manager draws
// around it. Before the window is realized there is no surface, so the position GTK holds for it
// is used.
json inner_position(GtkWindow* window) {
    int x = 0;
    int y = 0;
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_get_origin(surface, &x, &y);
    else
        gtk_window_get_position(window, &x, &y);
    return position_json(x * scale_of(window), y * scale_of(window));
}

// Like inner_position, but measured from the corner of the frame extents, which include the window
// manager's decorations.
json outer_position(GtkWindow* window) {
    GdkRectangle frame{};
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_get_frame_extents(surface, &frame);
    else
        gtk_window_get_position(window, &frame.x, &frame.y);
    return position_json(frame.x * scale_of(window), frame.y * scale_of(window));
}

json inner_size(GtkWindow* window) {
    int width = 0;
    int height = 0;
    // GTK keeps this size itself, so it needs no surface and works before the window is realized.
    gtk_window_get_size(window, &width, &height);
    return size_json(width * scale_of(window), height * scale_of(window));
}

json outer_size(GtkWindow* window) {
    // Zeroed at the start and filled by either branch; the fallback has no frame to measure and
    // gives the same size as inner_size.
    GdkRectangle frame{};
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_get_frame_extents(surface, &frame);
    else
        gtk_window_get_size(window, &frame.width, &frame.height);
    return size_json(frame.width * scale_of(window), frame.height * scale_of(window));
}

// The window only supplies the display and the scale; the position is relative to the screen, not
// to the window. Without a seat or pointer the answer is 0,0. Unlike the other positions it is not
// rounded and can have a fraction.
json cursor_position(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    double x = 0;
    double y = 0;
    if (pointer)
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
    const double scale = scale_of(window);
    return json{{"x", x * scale}, {"y", y * scale}};
}

class WindowPlugin final : public Plugin {
public:
    std::string name() const override { return "window"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    using Query = json (*)(GtkWindow*);
    // A question about the target window: the window the call names, or the caller's own.
    static CommandHandler on_window(Query query) {
        // The handler outlives this function, so the query is captured by value; it is a bare
        // function pointer, which is why the lambdas in the table must not capture anything.
        return [query](App& app, const InvocationPtr& invocation) {
            // The inner lambda runs at once. It gives KESH_TRY a function to return from, so a
            // failed window lookup becomes the result passed to settle and the query is not run.
            invocation->settle([&]() -> base::Result<json> {
                GtkWindow* window = KESH_TRY(target_window(app, *invocation));
                return query(window);
            }());
        };
    }
    // Names of mobile systems' window hosts; a desktop window has neither.
    static void answer_null(App&, const InvocationPtr& invocation) { invocation->resolve(nullptr); }

    // Handlers that need a window are wrapped in on_window; those about monitors or the list of
    // windows do without a target and answer directly.
    const CommandTable m_commands{
        {"get_all_windows",
         [](App& app, const InvocationPtr& invocation) {
             // Views can share a window, so a label already in the list is left out and each
             // window appears once, in the order of its first view.
             json labels = json::array();
             for (const auto& view : app.webviews())
                 if (std::find(labels.begin(), labels.end(), view->window_label()) == labels.end())
                     labels.push_back(view->window_label());
             invocation->resolve(labels);
         }},
        {"activity_name", answer_null},
        {"scene_identifier", answer_null},
        {"available_monitors",
         [](App&, const InvocationPtr& invocation) {
             json list = json::array();
             for (GdkMonitor* monitor : monitors())
                 list.push_back(monitor_json(monitor));
             invocation->resolve(list);
         }},
        {"primary_monitor",
         [](App&, const InvocationPtr& invocation) {
             // Some desktops name no primary monitor; that and a missing display both reach the
             // page as null.
             GdkDisplay* display = gdk_display_get_default();
             invocation->resolve(
                 monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr));
         }},
        {"monitor_from_point",
         [](App&, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<json> {
                 // The point is in physical pixels, as monitor_at expects. A point outside all
                 // monitors is a valid question and gives null, while a missing or non-numeric
                 // coordinate gives an error.
                 double x = KESH_TRY(support::number_argument(*invocation, "x"));
                 double y = KESH_TRY(support::number_argument(*invocation, "y"));
                 return monitor_json(monitor_at(x, y));
             }());
         }},
        {"title", on_window([](GtkWindow* w) {
             // An untitled window answers with an empty text, so the page always gets a string.
             const char* t = gtk_window_get_title(w);
             return json(t ? t : "");
         })},
        {"inner_size", on_window(inner_size)},
        {"outer_size", on_window(outer_size)},
        {"inner_position", on_window(inner_position)},
        {"outer_position", on_window(outer_position)},
        {"scale_factor", on_window([](GtkWindow* w) { return json(scale_of(w)); })},
        {"theme", on_window([](GtkWindow* w) { return json(theme_of(w)); })},
        {"cursor_position", on_window(cursor_position)},
        {"current_monitor", on_window([](GtkWindow* w) {
             // Needs the surface to tell which monitor the window is on, so the answer is null
             // until the window is realized.
             GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w));
             GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
             return monitor_json(surface && display
                                     ? gdk_display_get_monitor_at_window(display, surface)
                                     : nullptr);
         })},
        {"is_focused",
         on_window([](GtkWindow* w) { return json(gtk_window_is_active(w) != FALSE); })},
        {"is_maximized",
         on_window([](GtkWindow* w) { return json(gtk_window_is_maximized(w) != FALSE); })},
        {"is_minimized",
         on_window([](GtkWindow* w) { return json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); })},
        {"is_fullscreen",
         on_window([](GtkWindow* w) { return json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); })},
        {"is_always_on_top",
         on_window([](GtkWindow* w) { return json(has_state(w, GDK_WINDOW_STATE_ABOVE)); })},
        {"is_resizable",
         on_window([](GtkWindow* w) { return json(gtk_window_get_resizable(w) != FALSE); })},
        {"is_maximizable",
         on_window([](GtkWindow* w) { return json(gtk_window_get_resizable(w) != FALSE); })},
        {"is_minimizable", on_window([](GtkWindow*) { return json(true); })},
        {"is_closable",
         on_window([](GtkWindow* w) { return json(gtk_window_get_deletable(w) != FALSE); })},
        {"is_decorated",
         on_window([](GtkWindow* w) { return json(gtk_window_get_decorated(w) != FALSE); })},
        {"is_visible", on_window([](GtkWindow* w) {
             return json(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE);
         })},
        {"is_enabled", on_window([](GtkWindow* w) {
             return json(gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE);
         })},
        {"internal_toggle_maximize", on_window([](GtkWindow* w) {
             // The title bar's double click; a window that cannot be resized stays as it is.
             if (gtk_window_get_resizable(w)) {
                 if (gtk_window_is_maximized(w))
                     gtk_window_unmaximize(w);
                 else
                     gtk_window_maximize(w);
             }
             // The answer is null whether or not anything changed; the window manager carries out
             // the request later, so a page should ask is_maximized to learn the outcome.
             return json(nullptr);
         })},
    };
};

class WebViewPlugin final : public Plugin {
public:
    std::string name() const override { return "webview"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    const CommandTable m_commands{
        {"get_all_webviews",
         [](App& app, const InvocationPtr& invocation) {
             // One entry per view with no merging, so a window label can appear several times
             // here, unlike in get_all_windows.
             json list = json::array();
             for (const auto& view : app.webviews())
                 list.push_back(
                     json{{"label", view->label()}, {"windowLabel", view->window_label()}});
             invocation->resolve(list);
         }},
        {"webview_position",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<json> {
                 auto view = KESH_TRY(target_webview(app, *invocation));
                 auto* widget = GTK_WIDGET(native_webview(*view));
                 // For a widget that is not inside a window GTK returns the topmost ancestor,
                 // possibly the widget itself. In that last case there is nothing to translate to
                 // and the position stays 0,0.
                 GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
                 int x = 0;
                 int y = 0;
                 if (toplevel && toplevel != widget)
                     gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y);
                 const double scale = gtk_widget_get_scale_factor(widget);
                 // Relative to the top-level widget that holds the view, not to the screen: a view
                 // 40 units below its top at scale 2 gives y = 80.
                 return position_json(x * scale, y * scale);
             }());
         }},
        {"webview_size",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<json> {
                 auto view = KESH_TRY(target_webview(app, *invocation));
                 auto* widget = GTK_WIDGET(native_webview(*view));
                 // The space the layout gave the view, in logical units, which is why it is scaled
                 // before it is sent.
                 GtkAllocation allocation;
                 gtk_widget_get_allocation(widget, &allocation);
                 const double scale = gtk_widget_get_scale_factor(widget);
                 return size_json(allocation.width * scale, allocation.height * scale);
             }());
         }},
        // The developer tools are switched off in every web view; there is nothing to show.
        {"internal_toggle_devtools",
         [](App&, const InvocationPtr& invocation) { invocation->resolve(nullptr); }},
    };
};

} // namespace

std::unique_ptr<Plugin> window() {
    return std::make_unique<WindowPlugin>();
}
std::unique_ptr<Plugin> webview() {
    return std::make_unique<WebViewPlugin>();
}

} // namespace shell::plugins
