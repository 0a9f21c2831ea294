#pragma once
// The shell's plugins: its built-in modules ("event", "app", "window", "webview", "path"), which
// the shell registers itself, and the plugins the program registers with ShellBuilder::plugin
// ("os", "process", "shell", "updater", "deep-link", "opener", "dialog", "single-instance"). Each
// answers the page's "plugin:{name}|{command}" calls that the grant check admitted, routed by its
// command table (Plugin::commands); a command not in the table is answered with the shell's
// "Command {} not found".
//
// Besides the factories this header offers the program the native side of three of them: the
// deep-link service (current links, open-URL listeners, scheme registration), native dialogs
// (message dialogs with custom buttons, file choosers) and the updater's settings.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace shell::plugins {

// The version the shell reports as its own ("plugin:app|shell_version").
inline constexpr const char* shell_version = "1.0.0";

// ---- Built-in modules (registered by the shell before the program's plugins) ----------------

// The shell's own modules in the order it registers them: "event", "app", "window", "webview",
// "path".
std::vector<std::unique_ptr<Plugin>> builtin_modules();

std::unique_ptr<Plugin> event();
std::unique_ptr<Plugin> app();
std::unique_ptr<Plugin> window();
std::unique_ptr<Plugin> webview();
std::unique_ptr<Plugin> path();

// ---- The program's plugins, in the order the program registers them ------------------------

// "os": answers "locale"; the six fixed values (arch, exe_extension, family, os_type, platform,
// version) reach the page without a call, through the script of os_information_script().
std::unique_ptr<Plugin> os_information();
// "process": "exit" {code} and "restart", both through App::exit / App::restart.
std::unique_ptr<Plugin> process();
// "shell": "open" {path, with?}, for mailto:, tel:, http: and https: targets only.
std::unique_ptr<Plugin> shell_open();
// "updater": holds the updater settings of the configuration record; answers no page command.
std::unique_ptr<Plugin> updater();
// "deep-link": "get_current"; the native side is the DeepLinkService below.
std::unique_ptr<Plugin> deep_link();
// "opener": "open_url" {url, with?} under the opener's scopes; "reveal_item_in_dir".
std::unique_ptr<Plugin> opener();
// "dialog": "message", "open", "save".
std::unique_ptr<Plugin> dialog();

// A second launch's arguments (its program path first) and working directory. Runs on the main
// thread of the running instance.
using SingleInstanceCallback = std::function<void(App& app, std::vector<std::string> arguments,
                                                  std::string working_directory)>;
// "single-instance": while building, claims this program's name on the session bus; a second
// launch hands its arguments and working directory to the running instance and ends with status 0
// there and then. Without a session bus the program runs on alone, with a warning.
std::unique_ptr<Plugin> single_instance(SingleInstanceCallback callback);

// The D-Bus name and object path of the single-instance service of `identifier`.
std::string single_instance_bus_name(const std::string& identifier);
std::string single_instance_object_path(const std::string& identifier);

// ---- OS information ----------------------------------------------------------------------

// The script that gives a page the six fixed OS values, as the frozen object
// window.__KESH_OS__ {arch, exeExtension, family, osType, platform, version} which the page API
// (__KESH__.os) reads. The "os" plugin adds it, at document start in the top frame, to every web
// view that exists when the main window is ready; a web view created later gets it by adding
// this script to its user content.
std::string os_information_script();

// ---- Deep links ----------------------------------------------------------------------------

// Receives the URLs of one open-URL notification, on the main thread.
using OpenUrlListener = std::function<void(App& app, const std::vector<std::string>& urls)>;

class DeepLinkService {
public:
    virtual ~DeepLinkService() = default;

    // The desktop schemes of the configuration's deep-link settings, in their order.
    virtual std::vector<std::string> desktop_schemes() const = 0;
    // The current links: from the first launch's command line (the first argument that is a URL
    // of a desktop scheme), or the last set_current. Empty when there is none. Any thread.
    virtual std::vector<std::string> current() const = 0;
    // Makes `urls` the current links and announces them: to every listener on the main thread,
    // and to the pages as the event "deep-link://new-url" with the list. Any thread.
    virtual void set_current(std::vector<std::string> urls) = 0;
    // Adds a listener for the URLs announced from now on. Any thread.
    virtual void on_open_url(OpenUrlListener listener) = 0;
    // Registers `scheme` with the desktop: writes (or updates) the desktop entry
    // "{executable file name}-handler.desktop" in the user's applications folder with the MIME
    // type "x-scheme-handler/{scheme}", then runs update-desktop-database on that folder and
    // "xdg-mime default" for the entry. Blocks until both programs are done, so call it off the
    // main thread (any thread will do). Fails when the entry cannot be written or either program
    // cannot be started; a program that ran and failed is logged as a warning with its status.
    virtual base::Result<void> register_scheme(const std::string& scheme) = 0;
};

// The deep-link plugin of the running application, or null when it is not registered.
DeepLinkService* deep_link_service(App& app);

// ---- Native dialogs (main thread to show; the answer comes back on the main thread) ----------

enum class MessageKind { info, warning, error };

struct MessageDialogOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::info;
    // Button labels in the order shown; empty shows one button "Ok".
    std::vector<std::string> buttons;
    // The web view whose window the dialog belongs to (modal for it); null for none.
    std::shared_ptr<WebView> parent;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot; "*" for every file
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    // A folder to start in, or a file to start on.
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
    std::shared_ptr<WebView> parent;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    // A folder to start in, a file name, or a path of folder and file name.
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    std::shared_ptr<WebView> parent;
};

// Each shows its dialog and returns at once; `done` runs later on the main thread with the
// choice: the label of the pressed button; the chosen paths; the chosen path. nullopt means the
// user closed the dialog without choosing. Main thread only.
void show_message_dialog(MessageDialogOptions options,
                         std::function<void(std::optional<std::string> button)> done);
void show_open_dialog(OpenDialogOptions options,
                      std::function<void(std::optional<std::vector<std::string>> paths)> done);
void show_save_dialog(SaveDialogOptions options,
                      std::function<void(std::optional<std::string> path)> done);

// The same from a worker thread, waiting for the user's choice (never from the main thread).
std::optional<std::string> run_message_dialog(MessageDialogOptions options);
std::optional<std::vector<std::string>> run_open_dialog(OpenDialogOptions options);
std::optional<std::string> run_save_dialog(SaveDialogOptions options);

// ---- Updater settings -------------------------------------------------------------------

struct UpdaterSettings {
    // URLs that may hold "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}".
    std::vector<std::string> endpoints;
    // The minisign public key file, Base64-encoded.
    std::string public_key;
    // Extra request headers of the update check.
    std::map<std::string, std::string> headers;
};

// The updater plugin's settings, or null when the plugin is not registered.
const UpdaterSettings* updater_settings(App& app);

} // namespace shell::plugins
