/*
 * Links the loss of the main web view's web process to the rest of the program. One call at
 * start-up registers a callback, and each later termination runs it.
 */
#include "streams/web_process_watch.h"

#include "base/log.h"
#include "config/window.h"
#include "diagnostics/lifecycle_diagnostics.h"
#include "shell/shell.h"
#include "streams/page_generation.h"
#include "streams/stream_lifecycle.h"

namespace streams {
namespace {

const base::log::Target crate_log("");

} // namespace

void watch_linux_web_process(shell::App& app, diagnostics::LifecycleDiagnostics& diagnostics,
                             StreamLifecycle& streams) {
    auto main = app.webview(config::main_window_label);
    // Returning here registers no callback, so a main window that appears later is not watched
    // unless this function is called again.
    if (!main) {
        crate_log.warn("Main window unavailable; web process termination is not observed");
        return;
    }
    // The composition root that owns both parts lives until the process ends.
    main->on_web_process_terminated(
        [diagnostics = &diagnostics,
         streams = &streams](shell::WebView&, shell::WebProcessTerminationReason reason) {
            // Recorded before the next call starts the new page generation.
            diagnostics::record_web_process_termination(static_cast<unsigned>(reason), diagnostics);
            invalidate_page_generation(streams, web_process_termination_reason);
        });
}

} // namespace streams
