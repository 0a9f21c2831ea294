#pragma once
// The web-view application shell: the application object and its single instance, windows and
// web views by label, the scheme that serves the program's own pages, the command bridge with
// its grant check, page channels and events, managed state by type, the menu and the plugins.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "shell/invocation.h"

namespace config {
struct StartupConfigRecord;
}

namespace shell {

class App;

class WebView;

// Why a web view's web process ended; the values are the engine's own.
enum class WebProcessTerminationReason {
    crashed = 0,
    exceeded_memory_limit = 1,
    terminated_by_api = 2
};
using WebProcessTerminatedHook = std::function<void(WebView&, WebProcessTerminationReason)>;

// A web view, by label, inside its window. Queries run on the main thread.
class WebView {
public:
    virtual ~WebView() = default;
    virtual const std::string& label() const = 0;
    virtual const std::string& window_label() const = 0;
    // The URL the web view shows now; empty when it has none or is gone. Main thread only.
    virtual std::string current_url() const = 0;
    // Whether the view still exists (not closed). Main thread only.
    virtual bool alive() const = 0;
    // Calls `hook` on the main thread each time the view's web process ends, after the shell
    // closed that process's pages. Main thread only.
    virtual void on_web_process_terminated(WebProcessTerminatedHook hook) = 0;
    // Starts loading `url` in the view, as a navigation of the program (not of the page); fails
    // when the view is gone. The load is reported to the page-load hook like any other. Main
    // thread only.
    virtual base::Result<void> load_url(const std::string& url) = 0;
    // Gives the view's window the input focus. Main thread only.
    virtual void focus_window() = 0;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::vector<MenuItem>> submenu; // present: this item is a submenu
};

struct Menu {
    std::vector<MenuItem> items;
};

// The id the shell gives its default Help submenu.
inline constexpr std::string_view help_submenu_id = "__shell_help__";
Menu default_application_menu();

enum class RunEvent { ready, exit_requested, exit };

// Each load of a web view is reported twice: when it starts, and once when it ends, whether it
// committed a new document or not (a 204 answer, a download, a failure).
struct PageLoadEvent {
    enum class Kind { started, finished } kind;
    std::string url;
};

// A plugin of the shell: initialised in order when the shell is built; answers the page's
// "plugin:{name}|{command}" calls that the grant check admitted.
class Plugin {
public:
    // Answers one command; it owns the invocation from then on and answers it exactly once.
    using CommandHandler = std::function<void(App& app, const InvocationPtr& invocation)>;
    // The plugin's page commands by the name after "plugin:{name}|".
    using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual base::Result<void> initialize(App& app) { return base::ok(); }
    // Called once the main window exists, before the setup hook.
    virtual void on_ready(App& app) {}
    // Every command the page may call on this plugin, declared once: the shell routes by this
    // table and nothing else, and the grant catalogue must name the same commands. A name not
    // in it is answered "Command {} not found".
    virtual const CommandTable& commands() const {
        static const CommandTable none;
        return none;
    }
};

using MenuBuilder = std::function<base::Result<Menu>(App&)>;
using MenuHandler = std::function<void(App&, const std::string& item_id)>;
using PageLoadHook = std::function<void(App&, WebView&, const PageLoadEvent&)>;
using SetupHook = std::function<void(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// The running application. Lives from build() until the process ends.
class App {
public:
    virtual ~App() = default;

    virtual const config::StartupConfigRecord& config() const = 0;

    // Web views by label (main thread).
    virtual std::shared_ptr<WebView> webview(std::string_view label) = 0;
    virtual std::vector<std::shared_ptr<WebView>> webviews() = 0;

    // Sends an event to every page's listeners, or to one web view's (any thread).
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual void emit_to(const std::string& target_label, const std::string& event,
                         const nlohmann::json& payload) = 0;

    // Ends the event loop (the exit handler runs) with `code`; restart() starts the program anew
    // once the exit work is done. Any thread.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
    // As restart(), but starts `executable` (a freshly installed application image) instead of
    // this process's own executable, which may be the old image's mounted copy.
    virtual void restart_into(std::string executable) = 0;

    // The per-user application data directory, from the identifier; fails with "unknown path".
    virtual base::Result<std::string> app_data_dir() const = 0;

    // Adds a plugin to the running application (main thread).
    virtual base::Result<void> add_plugin(std::unique_ptr<Plugin> plugin) = 0;
    virtual Plugin* plugin(std::string_view name) = 0;

    // Command-line arguments of this process (after the shell's own options are removed).
    virtual const std::vector<std::string>& arguments() const = 0;
};

class ShellBuilder {
public:
    ShellBuilder();
    ~ShellBuilder();

    ShellBuilder& menu(MenuBuilder builder);
    ShellBuilder& on_menu_event(MenuHandler handler);
    ShellBuilder& invoke_handler(InvokeHandler handler);
    ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
    ShellBuilder& on_page_load(PageLoadHook hook);
    ShellBuilder& setup(SetupHook hook);

    // Builds the shell: initialises the plugins in order and installs the menu. A second
    // launch ends inside this call (the single-instance plugin forwards it and exits 0).
    // Then runs the event loop; returns the process's exit status when it ends.
    int build_and_run(config::StartupConfigRecord record, int argc, char** argv,
                      RunEventHandler on_run_event);

private:
    struct Hooks;
    std::unique_ptr<Hooks> m_hooks;
};

} // namespace shell
