// Building and running the application: plugins, the event loop and the builder.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "base/keeper.h"
#include "base/log.h"
#include "config/startup_config.h"
#include "core/bridge_scripts.h"
#include "core/channel_hub.h"
#include "gtk/shell_internal.h"
#include "shell/main_thread.h"
#include "shell/plugins.h"

namespace shell {

static const base::log::Target log_target("shell");

namespace plugins {

std::vector<std::unique_ptr<Plugin>> builtin_modules() {
    std::vector<std::unique_ptr<Plugin>> modules;
    modules.push_back(event());
    modules.push_back(app());
    modules.push_back(window());
    modules.push_back(webview());
    modules.push_back(path());
    return modules;
}

} // namespace plugins

base::Result<void> ShellApp::build() {
    Menu menu = default_application_menu();
    if (m_hooks.menu)
        menu = KESH_TRY(m_hooks.menu(*this));
    m_menu = std::move(menu);
    // The shell's own modules come first; then the program's plugins, in the order it gave them.
    std::vector<std::unique_ptr<Plugin>> ordered = plugins::builtin_modules();
    for (auto& plugin : m_hooks.plugins)
        ordered.push_back(std::move(plugin));
    m_hooks.plugins.clear();
    for (auto& plugin : ordered) {
        if (auto initialized = plugin->initialize(*this); !initialized)
            return base::fail("plugin " + plugin->name() +
                              " failed to initialise: " + initialized.error());
        m_plugins.push_back(std::move(plugin));
    }
    return base::ok();
}

int ShellApp::run() {
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                static_cast<ShellApp*>(data)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);

    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto* app = static_cast<ShellApp*>(data);
            if (auto created = app->create_main_window(); !created) {
                std::fprintf(stderr, "error: the main window could not be created: %s\n",
                             created.error().c_str());
                std::_Exit(1);
            }
            app->m_ready = true;
            for (auto& plugin : app->m_plugins)
                plugin->on_ready(*app);
            if (app->m_hooks.setup)
                app->m_hooks.setup(*app);
            if (app->m_hooks.run_event)
                app->m_hooks.run_event(*app, RunEvent::ready);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);

    gtk_main();
    // The loop is gone: nothing posted from now on can run, so answer whoever waits for it
    // instead of leaving a worker blocked while the exit work waits for that worker.
    end_main_thread_work();
    if (m_hooks.run_event)
        m_hooks.run_event(*this, RunEvent::exit);
    return m_exit_code;
}

bool ShellApp::wants_restart() const {
    return m_restart;
}

std::string ShellApp::restart_executable() const {
    std::lock_guard lock(m_restart_mutex);
    return m_restart_executable.empty() ? "/proc/self/exe" : m_restart_executable;
}

// ---- The builder ----------------------------------------------------------------------------

struct ShellBuilder::Hooks : shell::Hooks {};

ShellBuilder::ShellBuilder() : m_hooks(std::make_unique<Hooks>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::menu(MenuBuilder builder) {
    m_hooks->menu = std::move(builder);
    return *this;
}
ShellBuilder& ShellBuilder::on_menu_event(MenuHandler handler) {
    m_hooks->menu_event = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
    m_hooks->invoke = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    m_hooks->plugins.push_back(std::move(plugin));
    return *this;
}
ShellBuilder& ShellBuilder::on_page_load(PageLoadHook hook) {
    m_hooks->page_load = std::move(hook);
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    m_hooks->setup = std::move(hook);
    return *this;
}

int ShellBuilder::build_and_run(config::StartupConfigRecord record, int argc, char** argv,
                                RunEventHandler on_run_event) {
    std::vector<std::string> arguments;
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0)
            automation = true;
        else
            arguments.emplace_back(argv[i]);
    }
    mark_main_thread();
    gtk_init(nullptr, nullptr);

    shell::Hooks hooks = std::move(static_cast<shell::Hooks&>(*m_hooks));
    hooks.run_event = std::move(on_run_event);
    auto* app = new ShellApp(std::move(record), std::move(hooks), std::move(arguments), automation);
    if (auto built = app->build(); !built) {
        std::fprintf(stderr, "error: the application could not be built: %s\n",
                     built.error().c_str());
        std::_Exit(1);
    }
    int status = app->run();
    if (app->wants_restart()) {
        // Start the program anew in this process's place, with its original arguments. The
        // keeper goes first (ending whatever it still holds) and is collected: the new program
        // starts its own, and a keeper left behind would be a child nobody reaps.
        base::process::stop_keeper();
        std::string executable = app->restart_executable();
        execv(executable.c_str(), argv);
        log_target.error("restart failed: {}", std::strerror(errno));
    }
    return status; // the application object stays: workers may still refer to it until exit
}

} // namespace shell
