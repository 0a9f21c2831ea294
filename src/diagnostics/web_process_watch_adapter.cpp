#include "diagnostics/web_process_watch.h"

#if __has_include(<webkit2/webkit2.h>)
#include <webkit2/webkit2.h>
#else
// Until this library is built with the toolkit's include path, the one GObject entry point the
// watch needs is declared here with GLib's C signature (and the types it names); the symbol
// comes from the toolkit libraries the shell links.
extern "C" {
typedef void* gpointer;
typedef char gchar;
typedef unsigned long gulong;
typedef void (*GCallback)(void);
typedef struct _GClosure GClosure;
typedef void (*GClosureNotify)(gpointer data, GClosure* closure);
typedef enum { G_CONNECT_DEFAULT = 0 } GConnectFlags;
typedef struct _WebKitWebView WebKitWebView;
typedef enum { WEBKIT_WEB_PROCESS_CRASHED = 0 } WebKitWebProcessTerminationReason;
gulong g_signal_connect_data(gpointer instance, const gchar* detailed_signal, GCallback c_handler,
                             gpointer data, GClosureNotify destroy_data,
                             GConnectFlags connect_flags);
}
#define G_CALLBACK(f) (reinterpret_cast<GCallback>(f))
#endif

#include "base/log.h"
#include "config/window.h"
#include "diagnostics/lifecycle_diagnostics.h"
#include "diagnostics/page_generation.h"
#include "shell/shell.h"
#include "streams/stream_lifecycle.h"

namespace lifecycle_diagnostics {
namespace {

const base::log::Target crate_log("");

// The handler's own references, released with the signal connection.
struct WatchTarget {
    LifecycleDiagnostics* diagnostics;
    stream_lifecycle::StreamLifecycle* streams;
};

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    const auto& target = *static_cast<WatchTarget*>(data);
    record_web_process_termination(static_cast<unsigned>(reason), target.diagnostics);
    invalidate_page_generation(target.streams, web_process_termination_reason);
}

} // namespace

void watch_linux_web_process(shell::App& app, LifecycleDiagnostics& diagnostics,
                             stream_lifecycle::StreamLifecycle& streams) {
    auto main = app.webview(config::main_window_label);
    if (!main || !main->native_window()) {
        crate_log.warn("Main window unavailable; web process termination is not observed");
        return;
    }
    auto* view = static_cast<WebKitWebView*>(main->native_webview());
    if (!view) {
        crate_log.warn("Web process termination is not observed");
        return;
    }
    g_signal_connect_data(
        view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
        new WatchTarget{&diagnostics, &streams},
        [](gpointer data, GClosure*) { delete static_cast<WatchTarget*>(data); }, GConnectFlags(0));
}

} // namespace lifecycle_diagnostics
