#include "lib/run.h"

#include <csignal>

#include "base/log.h"
#include "config/startup_config.h"
#include "lib/command_router.h"
#include "shell/shell.h"

namespace kesh {

static const base::log::Target log_target("");

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is an error value, never a signal

    shell::ShellBuilder builder;
    builder.menu([](shell::App&) -> base::Result<shell::Menu> {
        shell::Menu menu = shell::default_application_menu();
        for (auto& item : menu.items) {
            if (item.id != shell::help_submenu_id)
                continue;
            if (item.submenu)
                item.submenu->push_back({"check-for-updates", "Check for Updates\u2026", true, {}});
            break;
        }
        return menu;
    });
    builder.on_menu_event([](shell::App&, const std::string& id) {
        if (id == "check-for-updates")
            log_target.info("update check requested");
    });
    builder.invoke_handler(with_authorized_stream_dispatch());
    builder.setup([](shell::App&) { log_target.info("Orvanta Vedurere Zozivud initialized"); });

    config::StartupConfigRecord record = config::build_startup_config_record_on_thread();
    return builder.build_and_run(std::move(record), argc, argv, [](shell::App&, shell::RunEvent) {});
}

} // namespace kesh
