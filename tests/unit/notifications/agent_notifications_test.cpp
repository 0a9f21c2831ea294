// Chat ids and what a performed notification action opens.
#include <string>

#include <gtest/gtest.h>

#include "notifications/agent_notifications.h"

namespace {

using notifications::NotificationAction;

TEST(ChatId, AcceptsOnlyShortIdsWithoutPathOrControlCharacters) {
    // The limit is inclusive: 256 passes, 257 does not. Only exactly "." and ".." are refused, so
    // "..." is fine. Literals are split after a hex escape because the following "b" is itself a
    // hex digit and would be read as part of it. U+0080 to U+009F are encoded as C2 80 to C2 9F,
    // which makes C2 A0 the first sequence past that block.
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"chat-123_abc", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a.b", true},
        {"a/b", false},
        {"a#b", false},
        {"a?b", false},
        {"a\\b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f"
         "b",
         false},
        {"a\xc2\x85"
         "b",
         false}, // U+0085
        {"a\xc2\x9f"
         "b",
         false}, // U+009F
        {"a\xc2\xa0"
         "b",
         true}, // U+00A0, just past the control block
        {"Grüße-チャット", true},
        {"a b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notifications::is_chat_id(c.text), c.accepted) << c.text;
}

TEST(ClickedChatId, OpensOnlyATapOnANotificationWithAValidChatId) {
    const std::string key(notifications::chat_id_key);
    // Extra values are JSON text, hence the inner quotes: 42 parses but is no string, and a string
    // that parses must still pass the chat id rules, which "a/b" and the empty one do not.
    struct Case {
        NotificationAction action;
        std::optional<std::string> chat_id;
    } cases[] = {
        {{"tap", {{key, "\"chat-1\""}}}, "chat-1"},
        {{"tap", {{key, "\"Grüße\""}}}, "Grüße"},
        {{"other", {{key, "\"chat-1\""}}}, std::nullopt},
        {{"tap", {}}, std::nullopt},
        {{"tap", {{"otherKey", "\"chat-1\""}}}, std::nullopt},
        {{"tap", {{key, "42"}}}, std::nullopt},
        {{"tap", {{key, "not json"}}}, std::nullopt},
        {{"tap", {{key, "\"a/b\""}}}, std::nullopt},
        {{"tap", {{key, "\"\""}}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notifications::clicked_chat_id(c.action), c.chat_id)
            << c.action.action_id << " "
            << (c.action.extra.empty() ? "" : c.action.extra.begin()->second);
}

TEST(ClickedChatId, TheShownNotificationCarriesItsChatIdBackToTheClick) {
    // The quotes inside the id must be escaped when it is stored as JSON and restored on the
    // click; pasting the id between quotes would break here.
    const auto notification = notifications::agent_input_notification("chat \"7\"");
    EXPECT_EQ(notification.title, "Kesh Vedurere needs your input");
    EXPECT_EQ(notification.body, "");
    ASSERT_EQ(notification.extra.size(), 1u);
    EXPECT_EQ(notifications::clicked_chat_id({"tap", notification.extra}), "chat \"7\"");
}

TEST(AgentNotifications, IsNotReadyUntilSetUpAndShowsNothingThen) {
    notifications::AgentNotifications agent;
    EXPECT_FALSE(agent.ready());
    EXPECT_FALSE(agent.show("chat-1"));
}

} // namespace
