#pragma once
// Windows beyond "main": a plain browser window with no bridge at all (no page API, no command
// handler, in any frame), whose navigations and new-window requests the program decides, and
// the window steps the program takes on any web view's window (bring forward, focus, navigate).
// Everything here runs on the main thread.

#include <functional>
#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace shell::windows {

// A navigation or new-window request of a plain window's web view.
struct NavigationRequest {
    std::string url;
    // True only for a link the user clicked (a real gesture on a link). A script, a frame's own
    // load, a redirect or a synthetic click is not user initiated.
    bool user_initiated = false;
};

enum class NavigationAnswer { allow, deny };

// Decides each navigation the view is about to make (top frame and frames alike).
using NavigationPolicy = std::function<NavigationAnswer(App&, const NavigationRequest&)>;
// Hears each request to open a new window; the shell always refuses the new window itself.
using NewWindowPolicy = std::function<void(App&, const NavigationRequest&)>;

struct PlainWindowOptions {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    NavigationPolicy on_navigation;
    NewWindowPolicy on_new_window;
};

// Builds and shows a window with one web view labelled `options.label` on `options.url`. The
// view shares the program's web context but has content of its own: nothing of the bridge is
// ever injected into it. It is found by its label until the user closes it.
base::Result<void> create_plain_window(App& app, PlainWindowOptions options);

// The window steps, on the window of `view`; each fails when the window is gone.
base::Result<void> unminimize(WebView& view);
base::Result<void> show(WebView& view);
base::Result<void> set_focus(WebView& view);
// Whether the window has the input focus; fails when it cannot be read (the window is gone).
base::Result<bool> is_focused(WebView& view);
// Starts loading `url` in the view; fails when the view is gone or `url` is empty.
base::Result<void> navigate(WebView& view, const std::string& url);

} // namespace shell::windows
