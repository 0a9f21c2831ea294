#include "lib/run.h"

#include <csignal>
#include <filesystem>

#include "base/log.h"
#include "config/startup_config.h"
#include "keep_awake/keep_awake.h"
#include "lib/command_router.h"
#include "shell/shell.h"
#include "shutdown/shutdown.h"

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

void on_page_load(shell::App&, shell::WebView& view, const shell::PageLoadEvent& event) {
    if (view.label() != "main" || event.kind != shell::PageLoadEvent::Kind::started)
        return;
    // A new page generation starts here once streamed commands exist to be stopped.
}

void setup(shell::App& app) {
    auto data_dir = app.app_data_dir();
    std::optional<std::filesystem::path> settings_dir;
    if (data_dir)
        settings_dir = std::filesystem::path(*data_dir);

    // Keep-awake: the worker starts from the saved preference; the handle is registered even
    // when the worker could not start (its messages then go nowhere).
    app.state().manage<keep_awake::KeepAwake>(keep_awake::KeepAwake::start(settings_dir));

    crate_log.info("Orvanta Vedurere Zozivud initialized");
}

void handle_run_event(shell::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::exit)
        return;
    shutdown::ExitParticipants participants;
    if (auto keep_awake = app.state_of<keep_awake::KeepAwake>())
        participants.stop_keep_awake = [keep_awake] { keep_awake->shutdown(std::chrono::seconds(1)); };
    shutdown::handle_exit(participants);
}

} // namespace

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is an error value, never a signal

    shell::ShellBuilder builder;
    builder.menu(build_menu);
    builder.on_menu_event(handle_menu_event);
    builder.invoke_handler(with_authorized_stream_dispatch());
    builder.on_page_load(on_page_load);
    builder.setup(setup);

    config::StartupConfigRecord record = config::build_startup_config_record_on_thread();
    return builder.build_and_run(std::move(record), argc, argv, handle_run_event);
}

} // namespace kesh
