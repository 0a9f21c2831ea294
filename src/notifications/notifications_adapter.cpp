/*
 * Connects desktop notifications with the page and the main window. Setup opens the bus, routes
 * actions to the main thread and marks the service ready. A click then raises the main window and
 * sends it the chat id, if its page is trusted. The two page requests check their caller first and
 * answer through the invocation; without a completed setup they report false or "unavailable".
 */
#include "notifications/notifications_adapter.h"

#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "approval/origin_policy.h"
#include "base/log.h"
#include "base/runtime.h"
#include "shell/main_thread.h"
#include "shell/windows.h"

namespace notifications {
namespace {

const base::log::Target log_target("notifications::plugin");

bool trusted_caller(const shell::Invocation& invocation) {
    const std::string& url = invocation.caller_url();
    // An empty URL is passed on as no URL, not as text to be parsed.
    return approval::is_trusted_webview(invocation.webview_label(),
                                        url.empty() ? std::nullopt
                                                    : std::optional<std::string_view>(url));
}

// A window whose focus cannot be read counts as not focused.
bool any_window_focused(shell::App& app) {
    for (const auto& view : app.webviews()) {
        auto focused = shell::windows::is_focused(*view);
        if (focused && *focused)
            return true;
    }
    return false;
}

} // namespace

// The listener and the tasks it posts refer to `app`, so `app` must outlive them.
void init(shell::App& app, AgentNotifications& notifications) {
    auto service = DesktopNotifications::connect_session();
    if (!service) {
        log_target.warn("Agent input notifications unavailable: {}", service.error());
        // Not fatal: ready() stays false, and the page requests answer accordingly.
        return;
    }
    (*service)->add_action_listener([&app](const NotificationAction& action) {
        // Off the main thread the action is posted as a copy, because the reference is only good
        // during the callback.
        if (shell::is_main_thread())
            on_action(app, action);
        else
            shell::post_to_main([&app, action] { on_action(app, action); });
    });
    // Done after the listener is attached, so no notification is shown through `notifications`
    // before its click can be heard.
    notifications.set_ready(std::move(*service));
}

void on_action(shell::App& app, const NotificationAction& action) {
    const auto chat_id = clicked_chat_id(action);
    if (!chat_id)
        return;
    auto main = app.webview("main");
    if (!main)
        return;
    (void)shell::windows::unminimize(*main);
    (void)shell::windows::show(*main);
    (void)shell::windows::set_focus(*main);
    // The chat id goes only to a page of the service: whatever else "main" shows now hears
    // nothing of it.
    const std::string url = main->current_url();
    if (url.empty() || !approval::is_trusted_url(url))
        return;
    app.emit_to("main", std::string(open_event), nlohmann::json(*chat_id));
}

void show_agent_input_notification(AgentNotifications& notifications,
                                   const shell::InvocationPtr& invocation, std::string chat_id) {
    // A wrong caller or id is an error and is rejected. The later checks resolve with false, since
    // showing nothing is then a normal outcome.
    if (!trusted_caller(*invocation) || !is_chat_id(chat_id)) {
        invocation->reject(std::string(invalid_request_text));
        return;
    }
    if (!notifications.ready()) {
        invocation->resolve(false);
        return;
    }
    shell::App& app = invocation->app();
    const std::optional<bool> focused =
        shell::run_on_main<bool>([&app] { return any_window_focused(app); });
    // No answer from the main thread is treated like a focused window, and nothing is shown.
    if (!focused || *focused) {
        invocation->resolve(false);
        return;
    }
    // The bus call runs on the blocking pool; this task waits for it (at most one call's
    // time-out).
    auto shown = std::make_shared<std::promise<bool>>();
    // A promise can only be moved; holding it by shared_ptr keeps the lambda copyable and lets the
    // task own it as well.
    auto answer = shown->get_future();
    base::runtime::spawn_blocking([&notifications, shown, chat_id = std::move(chat_id)] {
        shown->set_value(notifications.show(chat_id));
    });
    // Blocks the calling thread until the pool task has set the value, so this function does not
    // belong on the main thread.
    invocation->resolve(answer.get());
}

void agent_notification_permission(AgentNotifications& notifications,
                                   const shell::InvocationPtr& invocation) {
    if (!trusted_caller(*invocation)) {
        invocation->reject(std::string(unavailable_text));
        return;
    }
    // "granted" says that setup succeeded, not that a daemon is answering; that shows only when
    // Notify is sent.
    invocation->resolve(notifications.ready() ? "granted" : "unavailable");
}

} // namespace notifications
