/*
 * Opens the chat window and carries out what the navigation rules decide for its links. Opening
 * either brings the existing window forward or builds one whose two handlers hold a copy of the
 * allowed hosts. Each handler asks the rules for an action and passes it to one dispatcher, which
 * moves the main window, calls the desktop or does nothing.
 */
#include "chat/chat_window_adapter.h"

#include <vector>

#include "approval/origin_policy.h"
#include "base/log.h"
#include "base/url.h"
#include "chat/chat_navigation.h"
#include "shell/services.h"
#include "shell/windows.h"

namespace chat {
namespace {

const base::log::Target log_target("kesh_chat_window");

void act(shell::App& app, ChatAction action, const std::string& url) {
    switch (action) {
    case ChatAction::show_in_main:
        show_in_main(app, url);
        break;
    case ChatAction::open_external:
        open_external(url);
        break;
    case ChatAction::none:
        break;
    }
}

} // namespace

base::Result<void> open_kesh_chat(shell::App& app) {
    // An existing window keeps its current page, its handlers and their host list. Failures to
    // restore or show it are ignored; only the result of the focus request reaches the caller.
    if (auto existing = app.webview(chat_window_label)) {
        (void)shell::windows::unminimize(*existing);
        (void)shell::windows::show(*existing);
        return shell::windows::set_focus(*existing);
    }
    const std::string page = chat_page_url();
    // A page URL that does not parse ends the command before any window is built; the parsed value
    // itself is not needed.
    KESH_TRY_VOID(base::Url::parse(page));
    // One copy for the window's whole life: a later change of the allowed hosts reaches only a
    // window opened after it.
    const std::vector<std::string> chat_hosts = approval::get_allowed_hosts();

    shell::windows::PlainWindowOptions options;
    options.label = std::string(chat_window_label);
    options.url = page;
    options.title = std::string(chat_window_title);
    options.width = chat_window_width;
    options.height = chat_window_height;
    options.min_width = chat_window_min_width;
    options.min_height = chat_window_min_height;
    // The handlers run after this function has returned, so they capture the host list by value.
    options.on_navigation = [chat_hosts](shell::App& app,
                                         const shell::windows::NavigationRequest& request) {
        // The action runs before the answer and cannot change it. For a clicked https link to a
        // listed host, the main window is sent there and the chat window is denied the navigation.
        const NavigationStep step =
            navigation_step(request.url, chat_hosts, request.user_initiated);
        act(app, step.action, request.url);
        return step.allow ? shell::windows::NavigationAnswer::allow
                          : shell::windows::NavigationAnswer::deny;
    };
    options.on_new_window = [chat_hosts](shell::App& app,
                                         const shell::windows::NavigationRequest& request) {
        act(app, new_window_action(request.url, chat_hosts, request.user_initiated), request.url);
    };
    return shell::windows::create_plain_window(app, std::move(options));
}

void show_in_main(shell::App& app, const std::string& url) {
    auto main = app.webview("main");
    if (!main)
        return;
    // A failed navigation does not stop the window from being brought forward, and the log line
    // leaves the URL out.
    if (!shell::windows::navigate(*main, url))
        log_target.warn("Could not show a sec page from the chat window");
    (void)shell::windows::unminimize(*main);
    (void)shell::windows::set_focus(*main);
}

void open_external(const std::string& url) {
    if (auto opened = shell::services::open_with_default_application(url); !opened)
        log_target.warn("Could not open a chat link outside the app: {}", opened.error());
}

} // namespace chat
