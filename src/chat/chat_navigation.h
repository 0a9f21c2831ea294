#pragma once
// Where a link of the chat window goes. The chat window is a plain browser for the service's
// chat page: pages of the service's web application open in the main window, contact links go
// to the desktop, other web content stays in the chat window, and everything else is blocked.
// Only a link the user clicked may move the main window or open something outside the app, so
// a script or frame inside the chat page cannot steer either by itself.

#include <string>
#include <string_view>
#include <vector>

namespace chat {

inline constexpr std::string_view chat_window_label = "kesh-chat";
inline constexpr std::string_view chat_window_title = "Orvanta";
inline constexpr int chat_window_width = 1280;
inline constexpr int chat_window_height = 800;
inline constexpr int chat_window_min_width = 400;
inline constexpr int chat_window_min_height = 600;

// The chat page: a page on the service's main site.
std::string chat_page_url();

// The verdict on one URL. `ShowInMain` shows that same URL in the main window.
enum class ChatNavigation { StayInChat, ShowInMain, OpenExternal, Block };

// By the URL's scheme: mailto, tel and tg go outside; http, about, blob and data stay; https
// goes to the main window when its host equals one of `chat_hosts` byte for byte (port and path
// do not matter) and stays otherwise; anything else, and a URL that does not parse, is blocked.
ChatNavigation chat_navigation(std::string_view url, const std::vector<std::string>& chat_hosts);

// What the chat window does besides answering the engine.
enum class ChatAction { none, show_in_main, open_external };

struct NavigationStep {
    ChatAction action;
    bool allow; // the chat window itself follows the URL
};

// The navigation handler's step for `url`: the chat window follows what stays in it; the rest is
// denied, and shown in the main window or handed to the desktop only when the user clicked it.
NavigationStep navigation_step(std::string_view url, const std::vector<std::string>& chat_hosts,
                               bool user_initiated);

// The new-window handler's action (the new window itself is always refused): the main window's
// pages go there, other web content and contact links to the desktop, but only for a link the
// user clicked, and only for URLs a desktop application can take (never about:, blob: or data:,
// which mean nothing outside this web view).
ChatAction new_window_action(std::string_view url, const std::vector<std::string>& chat_hosts,
                             bool user_initiated);

} // namespace chat
