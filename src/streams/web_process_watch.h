#pragma once
// The watch on the main web view's web process: a new page generation starts when the main web
// view loads a page or loses its web process, and the loss goes into the lifecycle receipt. Main
// thread only.

#include <string_view>

namespace shell {
class App;
}

namespace diagnostics {
class LifecycleDiagnostics;
}

namespace streams {

class StreamLifecycle;

// The reasons a new page generation starts, as the log line names them.
inline constexpr std::string_view main_page_load_reason = "main page load";
inline constexpr std::string_view web_process_termination_reason = "web process termination";

// Connects the "web-process-terminated" signal of window "main"'s web view: each termination is
// logged, recorded in the receipt and starts a new page generation. The page is neither
// reloaded nor recreated. A missing window or web view is logged and nothing is watched.
// `diagnostics` and `streams` outlive the application.
void watch_linux_web_process(shell::App& app, diagnostics::LifecycleDiagnostics& diagnostics,
                             StreamLifecycle& streams);

} // namespace streams
