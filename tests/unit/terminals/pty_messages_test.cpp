// The terminal commands' approved messages, answers and records, and the shell's arguments.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "terminals/pty_manager.h"

namespace {

using nlohmann::json;

// Feeds parsed JSON to the readers of the terminal commands and checks the typed message or the
// error text that comes back. The create, input, resize and kill readers each answer a refusal
// with one fixed text of their own, whatever the fault. Further tests compare the records written
// back, character for character, and the arguments chosen for a shell. The tests share no state
// and start no shell, so they can run in any order.
TEST(PtyCreateMessageTest, DefaultsAndAcceptedValues) {
    // A missing size and a null one both become 80 by 24, while an explicit 0 is kept as 0. 65535
    // is the largest value the 16-bit fields hold. The extra "type" key in the last case does not
    // make the message invalid.
    struct Case {
        const char* message;
        std::uint16_t cols, rows;
    } cases[] = {
        {R"({"sessionId":"a","command":""})", 80, 24},
        {R"({"sessionId":"a","command":"","cols":null,"rows":null})", 80, 24},
        {R"({"sessionId":"a","command":"","cols":0,"rows":0})", 0, 0},
        {R"({"sessionId":"a","command":"","cols":65535,"rows":1,"type":"pty_create"})", 65535, 1},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.message);
        auto message = terminals::read_create_message(json::parse(entry.message));
        // Stops here on a refusal, since the lines below read through the result as a value.
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->cols, entry.cols);
        EXPECT_EQ(message->rows, entry.rows);
    }

    // An empty session id and a command of one space come through unchanged: nothing is trimmed or
    // refused for being blank.
    auto full = terminals::read_create_message(
        json::parse(R"({"sessionId":"","command":" ","cwd":"/tmp","env":{"B":"2","A":"1"}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->session_id, "");
    EXPECT_EQ(full->command, " ");
    EXPECT_EQ(full->cwd, "/tmp");
    ASSERT_TRUE(full->env);
    EXPECT_EQ(full->env->size(), 2u);
    // Null counts as absent for the optional fields, so neither holds a value afterwards.
    auto nulls = terminals::read_create_message(
        json::parse(R"({"sessionId":"a","command":"","cwd":null,"env":null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->cwd);
    EXPECT_FALSE(nulls->env);
}

TEST(PtyCreateMessageTest, InvalidMessagesAnswerOneText) {
    // The sizes fail on either side of the 16-bit range (70000, -1) and on type: 24.0 is refused
    // although it is whole, because the parser stores it as a floating-point number.
    const char* invalid[] = {
        R"([])",
        R"({"command":""})",
        R"({"sessionId":"a"})",
        R"({"sessionId":1,"command":""})",
        R"({"sessionId":"a","command":"","cols":70000})",
        R"({"sessionId":"a","command":"","cols":-1})",
        R"({"sessionId":"a","command":"","cols":"80"})",
        R"({"sessionId":"a","command":"","rows":2.5})",
        R"({"sessionId":"a","command":"","rows":24.0})",
        R"({"sessionId":"a","command":"","cwd":5})",
        R"({"sessionId":"a","command":"","env":[]})",
        R"({"sessionId":"a","command":"","env":{"A":1}})",
        // Texts the system would cut at a NUL, and names no environment can hold.
        R"({"sessionId":"a","command":"ls\u0000rm"})",
        R"({"sessionId":"a","command":"","cwd":"/tmp\u0000/x"})",
        R"({"sessionId":"a","command":"","env":{"A":"1\u00002"}})",
        R"({"sessionId":"a","command":"","env":{"A=B":"1"}})",
        R"({"sessionId":"a","command":"","env":{"":"1"}})",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        auto message = terminals::read_create_message(json::parse(text));
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), "Invalid authorized PTY");
    }
}

// Empty input and a size of 0 are valid, but here both sizes are required: {"cols":80} is refused,
// where the create message would fill in 24 rows.
TEST(PtySessionMessagesTest, InputResizeAndKill) {
    auto input = terminals::read_input_message(json::parse(R"({"sessionId":"s","data":""})"));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->data, "");
    auto resize =
        terminals::read_resize_message(json::parse(R"({"sessionId":"s","cols":0,"rows":0})"));
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->cols, 0);
    auto kill = terminals::read_kill_message(json::parse(R"({"sessionId":"s","type":"pty_kill"})"));
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->session_id, "s");

    // The three readers return different types, so each case wraps its reader in a captureless
    // lambda that drops the value and passes on only the error. That lets one function pointer
    // type serve them all.
    struct Case {
        const char* message;
        const char* expected;
        base::Result<void> (*read)(const json&);
    } cases[] = {
        {R"({"sessionId":"s"})", "Invalid authorized PTY input",
         [](const json& m) -> base::Result<void> {
             KESH_TRY(terminals::read_input_message(m));
             return base::ok();
         }},
        {R"({"sessionId":"s","data":5})", "Invalid authorized PTY input",
         [](const json& m) -> base::Result<void> {
             KESH_TRY(terminals::read_input_message(m));
             return base::ok();
         }},
        {R"({"sessionId":"s","cols":80,"rows":null})", "Invalid authorized PTY resize",
         [](const json& m) -> base::Result<void> {
             KESH_TRY(terminals::read_resize_message(m));
             return base::ok();
         }},
        {R"({"sessionId":"s","cols":80})", "Invalid authorized PTY resize",
         [](const json& m) -> base::Result<void> {
             KESH_TRY(terminals::read_resize_message(m));
             return base::ok();
         }},
        {R"({"type":"pty_kill"})", "Invalid authorized PTY kill",
         [](const json& m) -> base::Result<void> {
             KESH_TRY(terminals::read_kill_message(m));
             return base::ok();
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.message);
        auto result = entry.read(json::parse(entry.message));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), entry.expected);
    }
}

// Whole texts are compared, so key order counts too: it is alphabetical. A missing pid is written
// as null rather than left out, and a quote inside the id is escaped.
TEST(PtyRecordsTest, AnswerAndExitRecordText) {
    EXPECT_EQ(terminals::to_json_text({1234, "s1"}), R"({"pid":1234,"session_id":"s1"})");
    EXPECT_EQ(terminals::to_json_text({std::nullopt, "s1"}), R"({"pid":null,"session_id":"s1"})");
    EXPECT_EQ(terminals::exit_record_text(-1, "a\"b"),
              R"({"exitCode":-1,"sessionId":"a\"b","type":"exit"})");
}

// An empty command gives no arguments at all, whereas a single space is still a command and
// follows "-c".
TEST(ShellArgumentsTest, FlagDependsOnTheShellsFileName) {
    using Arguments = std::vector<std::string>;
    EXPECT_EQ(terminals::shell_arguments("/bin/bash", ""), Arguments{});
    EXPECT_EQ(terminals::shell_arguments("/bin/bash", " "), (Arguments{"-c", " "}));
    // A Unix shell under a folder whose name merely contains "cmd" still takes "-c".
    EXPECT_EQ(terminals::shell_arguments("/opt/cmdtools/bin/zsh", "ls"), (Arguments{"-c", "ls"}));
    EXPECT_EQ(terminals::shell_arguments("/opt/bin/mycmd", "ls"), (Arguments{"-c", "ls"}));
    // The file name is found behind backslashes as well, and matches in upper case with its
    // extension, giving "/C". By contrast "mycmd" above only ends in "cmd" and gets "-c".
    EXPECT_EQ(terminals::shell_arguments("C:\\Windows\\System32\\CMD.EXE", "dir"),
              (Arguments{"/C", "dir"}));
    EXPECT_EQ(terminals::shell_arguments("cmd", "dir"), (Arguments{"/C", "dir"}));
}

} // namespace
