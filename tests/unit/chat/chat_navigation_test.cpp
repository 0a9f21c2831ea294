// The chat window's link rules: the verdict by scheme and host, and what the window does with it
// depending on whether the user clicked the link.
#include <gtest/gtest.h>

#include "chat/chat_navigation.h"

namespace {

using chat::ChatAction;
using chat::ChatNavigation;

const std::vector<std::string> hosts = {"app.orvanta.example", "localhost"};

TEST(ChatNavigation, SortsEachUrlByItsSchemeAndHost) {
    struct Case {
        const char* url;
        ChatNavigation verdict;
    } cases[] = {
        {"mailto:someone@example.com", ChatNavigation::OpenExternal},
        {"tel:+4912345", ChatNavigation::OpenExternal},
        {"tg://resolve?domain=x", ChatNavigation::OpenExternal},
        {"MAILTO:someone@example.com", ChatNavigation::OpenExternal},
        {"http://elsewhere.example/", ChatNavigation::StayInChat},
        // Plain http stays even on an allowed host: only https pages belong in the main window.
        {"http://localhost:8080/", ChatNavigation::StayInChat},
        {"http://app.orvanta.example/", ChatNavigation::StayInChat},
        {"about:blank", ChatNavigation::StayInChat},
        {"blob:https://elsewhere.example/0b5c", ChatNavigation::StayInChat},
        {"data:text/html,hi", ChatNavigation::StayInChat},
        {"https://app.orvanta.example/", ChatNavigation::ShowInMain},
        // Port, path and case of the scheme and host do not matter: the parsed host decides.
        {"https://APP.Orvanta.example:8443/projects?x=1#y", ChatNavigation::ShowInMain},
        {"https://localhost:4443/", ChatNavigation::ShowInMain},
        {"https://sub.app.orvanta.example/", ChatNavigation::StayInChat},
        {"https://elsewhere.example/", ChatNavigation::StayInChat},
        // Credentials before the host do not make it another host.
        {"https://app.orvanta.example@evil.example/", ChatNavigation::StayInChat},
        {"file:///etc/passwd", ChatNavigation::Block},
        {"kesh://localhost/index.html", ChatNavigation::Block},
        {"javascript:alert(1)", ChatNavigation::Block},
        {"ftp://elsewhere.example/", ChatNavigation::Block},
        {"not a url", ChatNavigation::Block},
        {"", ChatNavigation::Block},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat::chat_navigation(c.url, hosts), c.verdict) << c.url;
}

TEST(ChatNavigation, UsesOnlyTheHostsItWasGiven) {
    EXPECT_EQ(chat::chat_navigation("https://app.orvanta.example/", {"other.example"}),
              ChatNavigation::StayInChat);
    EXPECT_EQ(chat::chat_navigation("https://other.example/", {"other.example"}),
              ChatNavigation::ShowInMain);
    // An entry written with a capital letter never matches a parsed (lower-case) host.
    EXPECT_EQ(chat::chat_navigation("https://other.example/", {"Other.example"}),
              ChatNavigation::StayInChat);
}

TEST(ChatNavigation, OnlyAClickedLinkMovesTheMainWindowOrOpensOutside) {
    struct Case {
        const char* url;
        bool user_initiated;
        ChatAction action;
        bool allow;
    } cases[] = {
        {"https://elsewhere.example/", false, ChatAction::none, true},
        {"https://elsewhere.example/", true, ChatAction::none, true},
        {"https://app.orvanta.example/x", true, ChatAction::show_in_main, false},
        {"https://app.orvanta.example/x", false, ChatAction::none, false},
        {"mailto:a@b.example", true, ChatAction::open_external, false},
        {"mailto:a@b.example", false, ChatAction::none, false},
        {"file:///etc/passwd", true, ChatAction::none, false},
    };
    for (const auto& c : cases) {
        const auto step = chat::navigation_step(c.url, hosts, c.user_initiated);
        EXPECT_EQ(step.action, c.action) << c.url << " user " << c.user_initiated;
        EXPECT_EQ(step.allow, c.allow) << c.url << " user " << c.user_initiated;
    }
}

TEST(ChatNavigation, NewWindowRequestsNeverOpenInTheChatWindow) {
    struct Case {
        const char* url;
        bool user_initiated;
        ChatAction action;
    } cases[] = {
        {"https://app.orvanta.example/x", true, ChatAction::show_in_main},
        // What would stay in the chat window goes to the desktop's browser instead.
        {"https://elsewhere.example/", true, ChatAction::open_external},
        {"http://elsewhere.example/", true, ChatAction::open_external},
        {"tel:+4912345", true, ChatAction::open_external},
        // Web-view-only URLs mean nothing to a desktop application.
        {"data:text/html,<script>1</script>", true, ChatAction::none},
        {"about:blank", true, ChatAction::none},
        {"file:///etc/passwd", true, ChatAction::none},
        // A script's window.open acts on nothing.
        {"https://app.orvanta.example/x", false, ChatAction::none},
        {"https://elsewhere.example/", false, ChatAction::none},
        {"mailto:a@b.example", false, ChatAction::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat::new_window_action(c.url, hosts, c.user_initiated), c.action)
            << c.url << " user " << c.user_initiated;
}

} // namespace
