#pragma once
// The shell's side of the lifecycle diagnostics: the watch on the main web view's web process,
// and the start of a new page generation when the main web view loads a page or loses its web
// process. Main thread only.

#include <string_view>

namespace shell {
class App;
}

namespace lifecycle_diagnostics {

// The reasons a new page generation starts, as the log line names them.
inline constexpr std::string_view main_page_load_reason = "main page load";
inline constexpr std::string_view web_process_termination_reason = "web process termination";

// Connects the "web-process-terminated" signal of window "main"'s web view: each termination is
// logged, recorded in the receipt and starts a new page generation. The page is neither
// reloaded nor recreated. A missing window or web view is logged and nothing is watched.
void watch_linux_web_process(shell::App& app);

// Starts a new page generation, which asks every streamed command of the previous page to stop
// (without waiting for it), and logs the count. Does nothing while no stream lifecycle is kept.
void invalidate_page_generation(shell::App& app, std::string_view reason);

} // namespace lifecycle_diagnostics
