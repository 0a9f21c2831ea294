#include "program/run_adapter.h"

#include <csignal>
#include <filesystem>

#include "base/log.h"
#include "base/spawn.h"
#include "config/startup_config.h"
#include "deep_link/deep_link_adapter.h"
#include "diagnostics/lifecycle_diagnostics.h"
#include "notifications/notifications_adapter.h"
#include "program/command_surface_adapter.h"
#include "program/composition.h"
#include "program/shutdown.h"
#include "shell/plugins.h"
#include "shell/shell.h"
#include "streams/page_generation.h"
#include "streams/web_process_watch.h"
#include "update/update_adapter.h"

namespace program {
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

Composition& composition();

void handle_menu_event(shell::App& app, const std::string& id) {
    if (id == "check-for-updates")
        update::check_for_updates(app, composition().update_gate());
}

// The program's parts: built before the shell and never destroyed, so a task that still runs
// while the process ends (a redemption waiting on the network) never holds a dangling reference.
// The update gate is made here and handed down, so every part that counts work on it (streams,
// terminals, file writes) and the update flow that reads it share this one gate.
Composition& composition() {
    static update::UpdateGate* const update_gate = new update::UpdateGate();
    static Composition* const instance = new Composition(*update_gate);
    return *instance;
}

void on_page_load(shell::App&, shell::WebView& view, const shell::PageLoadEvent& event) {
    if (view.label() != "main" || event.kind != shell::PageLoadEvent::Kind::started)
        return;
    // Every load that starts in the main web view begins a new page generation.
    streams::invalidate_page_generation(composition().streams().get(),
                                        streams::main_page_load_reason);
}

void setup(shell::App& app) {
    auto data_dir = app.app_data_dir();
    std::optional<std::filesystem::path> settings_dir;
    if (data_dir)
        settings_dir = std::filesystem::path(*data_dir);

    // Lifecycle receipt (read and replaced; kept even when the fresh one could not be written),
    // then keep-awake from the saved preference (kept even when its worker could not start).
    composition().start(std::move(settings_dir));

    streams::watch_linux_web_process(app, composition().diagnostics(), *composition().streams());

    notifications::init(app, composition().agent_notifications());

    // The desktop learns that our login links open this program; links arriving from now on
    // are handed off (a first launch's own link stays the deep-link service's current link).
    deep_link::register_desktop_schemes(app);
    deep_link::install_deep_link_listener(app, composition().auth_states());

    crate_log.info("Orvanta Vedurere Zozivud initialized");
}

void handle_run_event(shell::App&, shell::RunEvent event) {
    if (event != shell::RunEvent::exit)
        return;
    handle_exit(composition().exit_participants());
}

} // namespace

std::vector<std::unique_ptr<shell::Plugin>> program_plugins(Composition& composition) {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(shell::plugins::os_information());
    plugins.push_back(shell::plugins::process());
    plugins.push_back(shell::plugins::shell_open());
    plugins.push_back(shell::plugins::updater());
    plugins.push_back(shell::plugins::deep_link());
    plugins.push_back(shell::plugins::opener());
    plugins.push_back(shell::plugins::dialog());
    // A second launch's arguments may carry a login link (and its token): they are handed off,
    // and logged only by their number and as link labels.
    plugins.push_back(shell::plugins::single_instance(
        deep_link::second_launch_callback(composition.auth_states())));
    return plugins;
}

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is an error value, never a signal

    shell::ShellBuilder builder;
    builder.menu(build_menu);
    builder.on_menu_event(handle_menu_event);
    builder.invoke_handler(build_router(composition()));
    for (auto& plugin : program_plugins(composition()))
        builder.plugin(std::move(plugin));
    builder.on_page_load(on_page_load);
    builder.setup(setup);

    config::StartupConfigRecord record = config::build_startup_config_record_on_thread();
    return builder.build_and_run(std::move(record), argc, argv, handle_run_event);
}

} // namespace program
