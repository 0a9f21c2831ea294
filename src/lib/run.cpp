#include "lib/run.h"

#include <csignal>
#include <filesystem>

#include "base/log.h"
#include "base/spawn.h"
#include "config/startup_config.h"
#include "keep_awake/keep_awake.h"
#include "lib/command_router.h"
#include "lifecycle_diagnostics/lifecycle_diagnostics.h"
#include "lifecycle_diagnostics/web_process_watch.h"
#include "shell/plugins.h"
#include "shell/shell.h"
#include "shutdown/shutdown.h"
#include "stream_lifecycle/stream_lifecycle.h"

namespace kesh {
namespace {

const base::log::Target crate_log("");

base::Result<shell::Menu> build_menu(shell::App&) {
    shell::Menu menu = shell::default_application_menu();
    for (auto& item : menu.items) {
        if (item.id != shell::help_submenu_id)
            continue;
        if (item.submenu)
            item.submenu->push_back({"check-for-updates", "Check for Updates\u2026", true, {}});
        break;
    }
    return menu;
}

void handle_menu_event(shell::App&, const std::string& id) {
    if (id == "check-for-updates")
        crate_log.info("update check requested");
}

void on_page_load(shell::App& app, shell::WebView& view, const shell::PageLoadEvent& event) {
    if (view.label() != "main" || event.kind != shell::PageLoadEvent::Kind::started)
        return;
    // Every load that starts in the main web view begins a new page generation.
    lifecycle_diagnostics::invalidate_page_generation(app,
                                                      lifecycle_diagnostics::main_page_load_reason);
}

void setup(shell::App& app) {
    auto data_dir = app.app_data_dir();
    std::optional<std::filesystem::path> settings_dir;
    if (data_dir)
        settings_dir = std::filesystem::path(*data_dir);

    // Lifecycle receipt: the previous run's is read and replaced; the state is kept even when
    // the fresh receipt could not be written.
    app.state().manage<lifecycle_diagnostics::LifecycleDiagnostics>(
        lifecycle_diagnostics::start_and_report(settings_dir));

    // Keep-awake: the worker starts from the saved preference; the handle is registered even
    // when the worker could not start (its messages then go nowhere).
    app.state().manage<keep_awake::KeepAwake>(keep_awake::KeepAwake::start(settings_dir));

    lifecycle_diagnostics::watch_linux_web_process(app);

    crate_log.info("Orvanta Vedurere Zozivud initialized");
}

void handle_run_event(shell::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::exit)
        return;
    shutdown::ExitParticipants participants;
    // Every running stream command belongs to an older generation once the exit starts one.
    if (auto streams = app.state_of<stream_lifecycle::StreamLifecycle>())
        participants.request_stream_stop = [streams] {
            return streams
                ->invalidate_requested_by(stream_lifecycle::StopRequestSource::application_exit)
                .second;
        };
    if (auto keep_awake = app.state_of<keep_awake::KeepAwake>())
        participants.stop_keep_awake = [keep_awake] {
            keep_awake->shutdown(std::chrono::seconds(1));
        };
    if (auto diagnostics = app.state_of<lifecycle_diagnostics::LifecycleDiagnostics>())
        participants.record_clean_exit = [diagnostics] { return diagnostics->record_clean_exit(); };
    shutdown::handle_exit(participants);
}

} // namespace

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is an error value, never a signal
    // Orphans of our commands are ours to reap, so a stopped command's group is gone as soon as
    // we reaped it, not whenever the system's init gets round to it. Set before any child exists.
    if (auto subreaper = base::process::become_child_subreaper(); !subreaper)
        crate_log.warn("could not become the reaper of orphaned child processes: {}",
                       subreaper.error());

    shell::ShellBuilder builder;
    builder.menu(build_menu);
    builder.on_menu_event(handle_menu_event);
    builder.invoke_handler(with_authorized_stream_dispatch());
    builder.plugin(shell::plugins::os_information());
    builder.plugin(shell::plugins::process());
    builder.plugin(shell::plugins::shell_open());
    builder.plugin(shell::plugins::updater());
    builder.plugin(shell::plugins::deep_link());
    builder.plugin(shell::plugins::opener());
    builder.plugin(shell::plugins::dialog());
    builder.plugin(shell::plugins::single_instance(
        [](shell::App&, std::vector<std::string> arguments, std::string) {
            // Arguments may carry a deep link's login token: only their number is logged.
            crate_log.debug("Single instance callback with {} argument(s)", arguments.size());
        }));
    // Managed state: StreamLifecycle follows PtyManager and precedes the page-load hook.
    builder.manage<stream_lifecycle::StreamLifecycle>(stream_lifecycle::StreamLifecycle::create());
    builder.on_page_load(on_page_load);
    builder.setup(setup);

    config::StartupConfigRecord record = config::build_startup_config_record_on_thread();
    return builder.build_and_run(std::move(record), argc, argv, handle_run_event);
}

} // namespace kesh
