/*
 * Reacts to the end of the main web view's web process: the handler passes the reason to the
 * diagnostics state, then starts a new page generation on the stream state. Either state may be
 * absent, so both are handed on as pointers that can be null.
 */
#include "lifecycle_diagnostics/web_process_watch.h"

#include "base/log.h"
#include "config/window.h"
#include "lifecycle_diagnostics/lifecycle_diagnostics.h"
#include "lifecycle_diagnostics/page_generation.h"
#include "shell/shell.h"
#include "stream_lifecycle/stream_lifecycle.h"

namespace lifecycle_diagnostics {
namespace {

const base::log::Target crate_log("");

} // namespace

void watch_linux_web_process(shell::App& app) {
    auto main = app.webview(config::main_window_label);
    if (!main) {
        crate_log.warn("Main window unavailable; web process termination is not observed");
        return;
    }
    // The handler keeps a reference to the app, so the app must outlive it.
    main->on_web_process_terminated(
        [&app](shell::WebView&, shell::WebProcessTerminationReason reason) {
            auto diagnostics = app.state_of<LifecycleDiagnostics>();
            record_web_process_termination(static_cast<unsigned>(reason), diagnostics.get());
            invalidate_page_generation(app, web_process_termination_reason);
        });
}

void invalidate_page_generation(shell::App& app, std::string_view reason) {
    invalidate_page_generation(app.state_of<stream_lifecycle::StreamLifecycle>().get(), reason);
}

} // namespace lifecycle_diagnostics
