#pragma once
// The native handles of a shell web view, for the shell's own code (plugins, window wiring);
// null once gone. The program's code never sees them: it uses the lifecycle hooks of `WebView`.

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace shell {

class WebView;

WebKitWebView* native_webview(const WebView& view);
GtkWindow* native_window(const WebView& view);

} // namespace shell
