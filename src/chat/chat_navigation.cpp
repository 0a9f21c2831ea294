/*
 * Sorts the links of the chat window by scheme and, for https, by host. One function gives the
 * bare verdict on a URL; the navigation and new-window functions each turn that verdict into an
 * action, weighing in whether the user clicked. They only compute answers and keep no state, so
 * the caller carries out the action.
 */
#include "chat/chat_navigation.h"

#include <algorithm>

#include "base/url.h"
#include "config/build_settings.h"

namespace chat {

std::string chat_page_url() {
    return std::string(config::build_settings::production_origin()) + "/chat";
}

ChatNavigation chat_navigation(std::string_view url, const std::vector<std::string>& chat_hosts) {
    auto parsed = base::Url::parse(url);
    if (!parsed)
        return ChatNavigation::Block;
    const std::string& scheme = parsed->scheme();
    if (scheme == "mailto" || scheme == "tel" || scheme == "tg")
        return ChatNavigation::OpenExternal;
    // The host list is not consulted here: plain http stays in the chat window even when its host
    // is listed.
    if (scheme == "http" || scheme == "about" || scheme == "blob" || scheme == "data")
        return ChatNavigation::StayInChat;
    if (scheme == "https") {
        const std::string host = parsed->host().value_or("");
        return std::find(chat_hosts.begin(), chat_hosts.end(), host) != chat_hosts.end()
                   ? ChatNavigation::ShowInMain
                   : ChatNavigation::StayInChat;
    }
    return ChatNavigation::Block;
}

NavigationStep navigation_step(std::string_view url, const std::vector<std::string>& chat_hosts,
                               bool user_initiated) {
    switch (chat_navigation(url, chat_hosts)) {
    case ChatNavigation::StayInChat:
        return {ChatAction::none, true};
    case ChatNavigation::ShowInMain:
        // The chat window never follows such a URL, clicked or not; without a click the navigation
        // simply ends.
        return {user_initiated ? ChatAction::show_in_main : ChatAction::none, false};
    case ChatNavigation::OpenExternal:
        return {user_initiated ? ChatAction::open_external : ChatAction::none, false};
    case ChatNavigation::Block:
        break;
    }
    return {ChatAction::none, false};
}

ChatAction new_window_action(std::string_view url, const std::vector<std::string>& chat_hosts,
                             bool user_initiated) {
    if (!user_initiated)
        return ChatAction::none;
    switch (chat_navigation(url, chat_hosts)) {
    case ChatNavigation::ShowInMain:
        return ChatAction::show_in_main;
    // The verdict carries no scheme, so the URL is parsed again to tell web pages from the rest.
    // An https URL that gets here has a host outside the list, and goes to the desktop because no
    // new window is opened for it.
    case ChatNavigation::StayInChat: {
        // Only web pages: about:, blob: and data: URLs exist only inside this web view.
        auto parsed = base::Url::parse(url);
        const bool web = parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
        return web ? ChatAction::open_external : ChatAction::none;
    }
    case ChatNavigation::OpenExternal:
        return ChatAction::open_external;
    case ChatNavigation::Block:
        break;
    }
    return ChatAction::none;
}

} // namespace chat
