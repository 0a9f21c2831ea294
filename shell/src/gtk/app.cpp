// The application object: state, web views by label, plugins, events, exit, and the dispatch of
// the invocations the command bridge admitted.
#include "shell/shell.h"

#include <algorithm>
#include <cstdlib>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/startup_config.h"
#include "core/channel_hub.h"
#include "gtk/shell_internal.h"
#include "shell/main_thread.h"

namespace shell {

static const base::log::Target log_target("shell");

// `build` starts from this menu and replaces it as a whole when the program has a menu hook; the
// two are not merged.
Menu default_application_menu() {
    Menu menu;
    menu.items.push_back({"__shell_file__", "File", true,
                          std::vector<MenuItem>{{"__shell_quit__", "Quit", true, {}}}});
    menu.items.push_back({"__shell_edit__", "Edit", true,
                          std::vector<MenuItem>{{"__shell_undo__", "Undo", true, {}},
                                                {"__shell_redo__", "Redo", true, {}},
                                                {"__shell_cut__", "Cut", true, {}},
                                                {"__shell_copy__", "Copy", true, {}},
                                                {"__shell_paste__", "Paste", true, {}},
                                                {"__shell_select_all__", "Select All", true, {}}}});
    menu.items.push_back({"__shell_window__", "Window", true,
                          std::vector<MenuItem>{{"__shell_minimize__", "Minimize", true, {}}}});
    menu.items.push_back({std::string(help_submenu_id), "Help", true, std::vector<MenuItem>{}});
    return menu;
}

// ---- The application ------------------------------------------------------------------------

ShellApp::ShellApp(config::StartupConfigRecord record, Hooks hooks,
                   std::vector<std::string> arguments, bool automation)
    : m_record(std::make_unique<config::StartupConfigRecord>(std::move(record))),
      m_hooks(std::move(hooks)), m_arguments(std::move(arguments)), m_automation(automation),
      m_hub(std::make_shared<ChannelHub>()),
      m_answers(
          std::make_shared<AnswerStore>([this] { post_to_main([this] { sweep_answers(); }); })),
      m_bridge(
          m_record->grant_table, m_hub, this,
          [this](const InvocationPtr& invocation) { dispatch(invocation); }, m_answers) {
    // A listener lives as long as its document: a page that listened and went away would
    // otherwise keep its entries (and their channels) for the program's whole run.
    m_hub->on_pages_closed(
        [this](const std::vector<std::uint64_t>& pages) { drop_listeners_of(pages); });
}

// The hub is shared and may outlive this object, while its callback captures `this`; clearing it
// keeps a late page close from calling into a destroyed application.
ShellApp::~ShellApp() {
    // The views may close after the listeners are gone.
    m_hub->on_pages_closed(nullptr);
}

const config::StartupConfigRecord& ShellApp::config() const {
    return *m_record;
}

// Closed views can still be in the list, so liveness is checked along with the label; a dead entry
// does not hide a live one of the same name. Gives null when none matches.
std::shared_ptr<WebView> ShellApp::webview(std::string_view label) {
    for (const auto& view : m_webviews)
        if (view->label() == label && view->alive())
            return view;
    return nullptr;
}

// The copies share ownership, so a caller can walk the result while `m_webviews` changes.
std::vector<std::shared_ptr<WebView>> ShellApp::webviews() {
    std::vector<std::shared_ptr<WebView>> alive;
    for (const auto& view : m_webviews)
        if (view->alive())
            alive.push_back(view);
    return alive;
}

// Only composes the path and does not create the directory: with the data directory
// /home/u/.local/share and the identifier demo.app it gives /home/u/.local/share/demo.app.
base::Result<std::string> ShellApp::app_data_dir() const {
    const char* data = g_get_user_data_dir();
    if (!data || !*data)
        return base::fail("unknown path");
    return std::string(data) + "/" + m_record->config.identifier;
}

// A plugin whose `initialize` fails is destroyed here and never listed.
base::Result<void> ShellApp::add_plugin(std::unique_ptr<Plugin> plugin) {
    KESH_TRY_VOID(plugin->initialize(*this));
    // Once `m_ready` is set, the round of `on_ready` calls in `run` has begun, so a late plugin
    // gets its call here. It is not in the list yet at that moment, so `plugin(name)` does not
    // find it from inside its own `on_ready`.
    if (m_ready)
        plugin->on_ready(*this);
    m_plugins.push_back(std::move(plugin));
    return base::ok();
}

// The first match wins. `build` lists the shell's own modules ahead of the program's plugins, so
// on equal names the shell's module is found. The pointer is borrowed; `m_plugins` keeps
// ownership.
Plugin* ShellApp::plugin(std::string_view name) {
    for (const auto& plugin : m_plugins)
        if (plugin->name() == name)
            return plugin.get();
    return nullptr;
}

void ShellApp::exit(int code) {
    // Posting lets any thread ask for the exit and keeps `m_exiting` and `m_exit_code` on the main
    // thread. The first request to run decides the code; later ones return early.
    post_to_main([this, code] {
        if (m_exiting)
            return;
        m_exit_code = code;
        // The hook runs while the loop is still alive and the exit code is already set.
        if (m_hooks.run_event)
            m_hooks.run_event(*this, RunEvent::exit_requested); // never vetoed
        m_exiting = true;
        gtk_main_quit();
    });
}

void ShellApp::restart() {
    // Set before the exit is posted, because `build_and_run` reads it as soon as `run` returns. If
    // an exit is already under way, the second request is ignored but the flag still turns that
    // exit into a restart.
    m_restart = true;
    exit(0);
}

void ShellApp::restart_into(std::string executable) {
    {
        // The path is stored before `restart` can end the loop; `restart_executable` reads it
        // under the same mutex and falls back to /proc/self/exe when it is empty.
        std::lock_guard lock(m_restart_mutex);
        m_restart_executable = std::move(executable);
    }
    restart();
}

// ---- Events ---------------------------------------------------------------------------------

std::uint64_t ShellApp::listen(const std::string& webview_label, const std::string& event,
                               const Channel& channel) {
    std::lock_guard lock(m_listeners_mutex);
    // The id is taken under the lock, so concurrent calls get different ones. The page sees it
    // again as "id" in each event message and passes it back to `unlisten`.
    std::uint64_t id = m_next_listener++;
    m_listeners.push_back({id, webview_label, event, channel});
    return id;
}

// An unknown id removes nothing, so the page and `deliver_event` may both drop the same listener.
void ShellApp::unlisten(std::uint64_t id) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                     [&](const Listener& listener) { return listener.id == id; }),
                      m_listeners.end());
}

// Runs from the hub's callback when pages close, and matches on the page of the listener's channel
// rather than the web view's label: a view that has moved on to a new document keeps that
// document's listeners.
void ShellApp::drop_listeners_of(const std::vector<std::uint64_t>& pages) {
    std::lock_guard lock(m_listeners_mutex);
    std::erase_if(m_listeners, [&](const Listener& listener) {
        return std::find(pages.begin(), pages.end(), listener.channel.page()) != pages.end();
    });
}

void ShellApp::deliver_event(const std::optional<std::string>& target, const std::string& event,
                             const nlohmann::json& payload) {
    // The matches are copied so that sending happens without the lock; `listen`, `unlisten` and
    // the hub's page callback can take it meanwhile. A listener removed after the copy may
    // therefore still get this one event.
    std::vector<Listener> chosen;
    {
        std::lock_guard lock(m_listeners_mutex);
        for (const auto& listener : m_listeners)
            if (listener.event == event && (!target || listener.webview_label == *target))
                chosen.push_back(listener);
    }
    std::vector<std::uint64_t> gone;
    for (const auto& listener : chosen) {
        nlohmann::json message = {{"event", event}, {"id", listener.id}, {"payload", payload}};
        // A failed send counts as the end of that channel, and its listener is removed after the
        // loop. The other listeners still get the event.
        if (!listener.channel.send(message))
            gone.push_back(listener.id);
    }
    for (auto id : gone)
        unlisten(id);
}

void ShellApp::emit(const std::string& event, const nlohmann::json& payload) {
    deliver_event(std::nullopt, event, payload);
}

void ShellApp::emit_to(const std::string& target_label, const std::string& event,
                       const nlohmann::json& payload) {
    deliver_event(target_label, event, payload);
}

// ---- The bridge -----------------------------------------------------------------------------

std::string ShellApp::on_bridge_message(WebViewImpl* source, std::string_view envelope) {
    // `source` is only compared, never followed, so a pointer to a view that is no longer listed
    // does no harm. The shared pointer found keeps the view in existence for the whole bridge
    // call; without one the reply is an empty JSON array.
    std::shared_ptr<WebViewImpl> view;
    for (const auto& candidate : m_webviews)
        if (candidate.get() == source && candidate->alive())
            view = candidate;
    if (!view)
        return "[]";
    return m_bridge.on_message(view, *view, envelope);
}

// Plugin commands have the form "plugin:name|action"; all others go to the program's invoke hook.
// A "plugin:" command that matches no plugin or action is not offered to the hook but rejected as
// not found.
void ShellApp::dispatch(const InvocationPtr& invocation) {
    const std::string& command = invocation->command();
    bool handled = false;
    if (command.rfind("plugin:", 0) == 0) {
        auto bar = command.find('|');
        if (bar != std::string::npos) {
            // "plugin:" is 7 characters long. For "plugin:event|listen" the bar is at 12, so the
            // name is the 5 characters from 7, "event", and the action starts at 13, "listen".
            const std::string_view name = std::string_view(command).substr(7, bar - 7);
            const std::string_view action = std::string_view(command).substr(bar + 1);
            if (Plugin* plugin = this->plugin(name)) {
                const auto& commands = plugin->commands();
                if (auto found = commands.find(action); found != commands.end()) {
                    found->second(*this, invocation);
                    // Handled means that a handler ran, not that it answered: it may keep the
                    // invocation and answer later.
                    handled = true;
                }
            }
        }
    } else if (m_hooks.invoke) {
        handled = m_hooks.invoke(invocation);
    }
    if (!handled && !invocation->answered())
        invocation->reject("Command " + command + " not found");
}

// ---- "plugin:event|…": page listeners and events ---------------------------------------------

// Registered by the shell itself, first: its commands reach the application's listener list.
class EventModule final : public Plugin {
public:
    std::string name() const override { return "event"; }
    const CommandTable& commands() const override { return m_commands; }

private:
    // The cast is unchecked and relies on `dispatch` passing the `ShellApp` itself as the `App`.
    static ShellApp& shell_app(App& app) { return static_cast<ShellApp&>(app); }

    // Each handler computes its result in a lambda that is called on the spot. `KESH_TRY` returns
    // from that lambda, so a bad argument reaches `settle` as an error instead of leaving the
    // handler without an answer.
    const CommandTable m_commands{
        {"listen",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<nlohmann::json> {
                 auto event = KESH_TRY(invocation->string_argument("event"));
                 auto channel = KESH_TRY(invocation->channel_argument("handler"));
                 // The listener is filed under the calling view's label, which is what `emit_to`
                 // compares with its target.
                 return nlohmann::json(
                     shell_app(app).listen(invocation->webview_label(), event, channel));
             }());
         }},
        {"unlisten",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<nlohmann::json> {
                 // The event name must be present and a string, but its value is not used; the id
                 // alone picks the listener.
                 KESH_TRY(invocation->string_argument("event"));
                 auto id = KESH_TRY(invocation->unsigned_argument("eventId"));
                 shell_app(app).unlisten(id);
                 return nlohmann::json(nullptr);
             }());
         }},
        {"emit",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<nlohmann::json> {
                 auto event = KESH_TRY(invocation->string_argument("event"));
                 // An absent payload is sent as null, so listeners find the "payload" key in each
                 // message.
                 app.emit(event, invocation->arguments().value("payload", nlohmann::json(nullptr)));
                 return nlohmann::json(nullptr);
             }());
         }},
        {"emit_to",
         [](App& app, const InvocationPtr& invocation) {
             invocation->settle([&]() -> base::Result<nlohmann::json> {
                 auto target = KESH_TRY(invocation->string_argument("target"));
                 auto event = KESH_TRY(invocation->string_argument("event"));
                 // A target that no listener is filed under reaches nobody, and the command still
                 // succeeds with null.
                 app.emit_to(target, event,
                             invocation->arguments().value("payload", nlohmann::json(nullptr)));
                 return nlohmann::json(nullptr);
             }());
         }},
    };
};

namespace plugins {

std::unique_ptr<Plugin> event() {
    return std::make_unique<EventModule>();
}

} // namespace plugins

} // namespace shell
