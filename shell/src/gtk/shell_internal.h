#pragma once
// The shell's application object, shared by its source files.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer_store.h"
#include "core/command_bridge.h"
#include "core/page_connection.h"
#include "core/page_origin.h"
#include "gtk/native_handles.h"
#include "shell/channel.h"
#include "shell/shell.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace shell {

// A web view of the shell: the page connection of the bridge and the hub over a WebKit view,
// with its window. The native handles stay inside the shell (see `native_webview`).
class WebViewImpl final : public WebView, public PageConnection {
public:
    WebViewImpl(std::string label, std::string window_label, WebKitWebView* view,
                GtkWindow* window);
    ~WebViewImpl() override;
    const std::string& label() const override { return m_label; }
    const std::string& window_label() const override { return m_window_label; }
    std::string current_url() const override;
    bool alive() const override { return m_view != nullptr; }
    void on_web_process_terminated(WebProcessTerminatedHook hook) override;
    base::Result<void> load_url(const std::string& url) override;
    void focus_window() override;
    void deliver_in_bridge_world(const std::string& document_id, std::string batch,
                                 std::function<void()> finished) override;

    WebKitWebView* webkit_view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window; }
    // The view's web process ended (main thread).
    void web_process_terminated(WebProcessTerminationReason reason);

private:
    std::string m_label;
    std::string m_window_label;
    WebKitWebView* m_view;
    GtkWindow* m_window;
    std::vector<WebProcessTerminatedHook> m_terminated_hooks;
};

// Closes `owner`'s file chooser, if one is open, answering it as a cancel: its page is gone
// (a load started, the web process or the view ended). Main thread.
void close_file_chooser(const WebView& owner);

struct Hooks {
    MenuBuilder menu;
    MenuHandler menu_event;
    InvokeHandler invoke;
    std::vector<std::unique_ptr<Plugin>> plugins;
    PageLoadHook page_load;
    SetupHook setup;
    RunEventHandler run_event;
};

class ShellApp final : public App {
    // The shell's "event" module keeps the page listeners here.
    friend class EventModule;

public:
    ShellApp(config::StartupConfigRecord record, Hooks hooks, std::vector<std::string> arguments,
             bool automation);
    ~ShellApp() override;

    const config::StartupConfigRecord& config() const override;
    std::shared_ptr<WebView> webview(std::string_view label) override;
    std::vector<std::shared_ptr<WebView>> webviews() override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void emit_to(const std::string& target_label, const std::string& event,
                 const nlohmann::json& payload) override;
    void exit(int code) override;
    void restart() override;
    void restart_into(std::string executable) override;
    base::Result<std::string> app_data_dir() const override;
    base::Result<void> add_plugin(std::unique_ptr<Plugin> plugin) override;
    Plugin* plugin(std::string_view name) override;
    const std::vector<std::string>& arguments() const override { return m_arguments; }

    // Build: initialise plugins in order and the menu. Then run the loop until exit.
    base::Result<void> build();
    int run();

    // Callbacks from GTK and WebKit (main thread).
    void serve_asset(WebKitURISchemeRequest* request);
    // A relay message from `source`'s private world; returns the reply text.
    std::string on_bridge_message(WebViewImpl* source, std::string_view envelope);
    // The load steps the shell acts on; a redirect changes nothing.
    enum class LoadStep { started, committed, finished };
    void on_load_changed(WebViewImpl* source, LoadStep step);
    void on_menu_item(const std::string& id);
    WebKitWebView* automation_webview();
    bool wants_restart() const;
    // The executable a restart starts: this process's own unless restart_into named another.
    std::string restart_executable() const;

    // For windows beyond "main" (secondary_window_gtk.cpp): the web context "main" was built in
    // (null before), whether automation drives this run, and the registry of views by label.
    WebKitWebContext* web_context() const { return m_context; }
    bool automation() const { return m_automation; }
    void add_webview(std::shared_ptr<WebViewImpl> view);

private:
    struct Listener {
        std::uint64_t id;
        std::string webview_label;
        std::string event;
        Channel channel;
    };

    base::Result<void> create_main_window();
    // Drops unfetched answers of pages that are gone or whose time is up, every second while
    // any is kept (main thread).
    void sweep_answers();
    GtkWidget* build_menu_bar();
    void dispatch(const InvocationPtr& invocation);
    std::uint64_t listen(const std::string& webview_label, const std::string& event,
                         const Channel& channel);
    void unlisten(std::uint64_t id);
    void drop_listeners_of(const std::vector<std::uint64_t>& pages);
    void deliver_event(const std::optional<std::string>& target, const std::string& event,
                       const nlohmann::json& payload);

    std::unique_ptr<config::StartupConfigRecord> m_record;
    Hooks m_hooks;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    std::vector<std::string> m_arguments;
    bool m_automation;
    std::shared_ptr<ChannelHub> m_hub;
    std::shared_ptr<AnswerStore> m_answers;
    bool m_sweeping_answers = false; // main thread
    CommandBridge m_bridge;
    std::vector<std::shared_ptr<WebViewImpl>> m_webviews;
    Menu m_menu;
    WebKitWebContext* m_context = nullptr;
    WebKitUserContentManager* m_content_manager = nullptr;

    std::mutex m_listeners_mutex;
    std::vector<Listener> m_listeners;
    std::uint64_t m_next_listener = 1;

    bool m_ready = false;
    bool m_exiting = false;
    bool m_restart = false;
    mutable std::mutex m_restart_mutex;
    std::string m_restart_executable;
    int m_exit_code = 0;
};

} // namespace shell
