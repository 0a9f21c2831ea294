// Stream commands with real processes: the user's shell runs each command in a session of its
// own, its output streams into an in-process sink that plays the page channel, and every way a
// run can end is checked together with what it leaves behind (the process group, the update
// gate, the lifecycle's entries and fence). The approval comes from a loopback service.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/spawn.h"
#include "processes/process_groups.h"
#include "processes/user_shell.h"
#include "streams/command_stdin.h"
#include "streams/owner.h"
#include "streams/stream_command.h"
#include "streams/stream_lifecycle.h"
#include "support/authorization_server.h"
#include "support/proc_files.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using test_support::AuthorizationServer;

namespace {

// Plays the page channel. By default the page takes every record at once; with manual delivery
// records stay undelivered until take() is called. Sends can be made to fail from a given
// attempt on, as they do once the page is gone.
class RecordingSink final : public streams::StreamSink {
public:
    std::optional<int> fail_from_attempt;
    bool manual_delivery = false;

    base::Result<void> send(std::string json_text) override {
        std::lock_guard lock(m_mutex);
        ++m_attempts;
        if (fail_from_attempt && m_attempts >= *fail_from_attempt)
            return base::fail("channel closed: the page is gone");
        if (manual_delivery) {
            m_undelivered += json_text.size();
            m_most_undelivered = std::max(m_most_undelivered, m_undelivered);
        }
        m_texts.push_back(std::move(json_text));
        return base::ok();
    }
    std::size_t undelivered_bytes() const override {
        std::lock_guard lock(m_mutex);
        return m_undelivered;
    }

    // Back to a fresh page.
    void reset() {
        std::lock_guard lock(m_mutex);
        fail_from_attempt.reset();
        manual_delivery = false;
        m_texts.clear();
        m_attempts = 0;
        m_undelivered = 0;
        m_most_undelivered = 0;
    }

    void take(std::size_t bytes) {
        std::lock_guard lock(m_mutex);
        m_undelivered -= std::min(bytes, m_undelivered);
    }
    std::size_t most_undelivered() const {
        std::lock_guard lock(m_mutex);
        return m_most_undelivered;
    }
    int attempts() const {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    std::vector<json> records() const {
        std::vector<json> parsed;
        for (const auto& text : texts())
            parsed.push_back(json::parse(text));
        return parsed;
    }
    // The text of every record of `type`, joined.
    std::string output(const std::string& type = "stdout") const {
        std::string joined;
        for (const auto& record : records())
            if (record["type"] == type)
                joined += record["data"].get<std::string>();
        return joined;
    }
    // Looks again every few milliseconds until `ready` holds or `limit` passed.
    static bool wait_until(const std::function<bool()>& ready,
                           std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    int m_attempts = 0;
    std::size_t m_undelivered = 0;
    std::size_t m_most_undelivered = 0;
};

class StreamCommandTest : public ::testing::Test {
protected:
    // As in the program: a closed pipe is an error value, never a signal.
    StreamCommandTest() { std::signal(SIGPIPE, SIG_IGN); }

    update::UpdateGate gate;
    std::shared_ptr<streams::StreamLifecycle> lifecycle = streams::StreamLifecycle::create(gate);
    RecordingSink sink;
    std::size_t undelivered_limit = streams::default_undelivered_limit;

    base::Result<void> execute(const json& message) {
        auto command = streams::read_command_message(message);
        if (!command)
            return base::fail(command.error());
        return streams::execute_stream_command(lifecycle, lifecycle->page_generation(), *command,
                                               sink, undelivered_limit);
    }
    std::future<base::Result<void>> start(const json& message) {
        return std::async(std::launch::async, [this, message] { return execute(message); });
    }

    // The command's leader (and group id), which the commands below print first; 0 when the
    // run ended without printing it.
    pid_t wait_for_leader(const std::future<base::Result<void>>& running) {
        pid_t leader = 0;
        RecordingSink::wait_until([&] {
            const std::string output = sink.output();
            std::istringstream line(output);
            return (line >> leader && output.find('\n') != std::string::npos) ||
                   running.wait_for(0s) == std::future_status::ready;
        });
        EXPECT_GT(leader, 0) << "the command did not print its process id";
        return leader;
    }

    // What every finished run must leave: no entry, no operation, no fence, and (when known)
    // no process of its group.
    void expect_released(pid_t group = 0) {
        EXPECT_FALSE(lifecycle->is_running("job"));
        EXPECT_EQ(gate.state().active, 0u);
        EXPECT_FALSE(gate.state().blocked);
        EXPECT_EQ(lifecycle->fence(), std::nullopt);
        if (group > 0) {
            EXPECT_EQ(processes::process_group_probe(group), processes::GroupProbe::Gone);
        }
    }

    // The last record, after checking that every earlier one is output.
    json final_record() {
        const auto records = sink.records();
        if (records.empty())
            return json();
        for (std::size_t index = 0; index + 1 < records.size(); ++index)
            EXPECT_TRUE(records[index]["type"] == "stdout" || records[index]["type"] == "stderr")
                << records[index].dump();
        return records.back();
    }
};

json command(const std::string& text, json extra = json::object()) {
    json message = {{"type", "command"}, {"commandId", "job"}, {"command", text}};
    message.update(extra);
    return message;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// How a run ends

TEST_F(StreamCommandTest, RunEndsWithExactlyOneFinalRecord) {
    struct Case {
        const char* name;
        json message;
        std::optional<std::string> expected_output;
        std::string expected_final; // the record's exact text
        bool prints_leader;
    };
    const Case cases[] = {
        {"exit code", command("printf hello; exit 3"), "hello", R"({"type":"exit","exitCode":3})",
         false},
        {"ended by a signal", command("echo $$; kill -9 $$"), std::nullopt,
         R"({"type":"exit","exitCode":-1})", true},
        {"time-out", command("echo $$; sleep 100", {{"timeout", 1500}}), std::nullopt,
         R"({"type":"error","message":"Command timed out after 1500ms"})", true},
        {"time-out, group ignores SIGTERM",
         command("trap '' TERM; echo $$; sleep 100 & sleep 100", {{"timeout", 1500}}), std::nullopt,
         R"({"type":"error","message":"Command timed out after 1500ms"})", true},
        {"input the command never reads",
         command("exit 0", {{"stdin", std::string(streams::decoded_limit, 'x')}}), "",
         R"j({"type":"error","message":"Process error: Broken pipe (os error 32)"})j", false},
        {"longest time-out does not wrap", command("printf ok", {{"timeout", UINT64_MAX}}), "ok",
         R"({"type":"exit","exitCode":0})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.reset();
        auto running = start(c.message);
        const pid_t leader = c.prints_leader ? wait_for_leader(running) : 0;
        const auto answer = running.get();
        ASSERT_TRUE(answer.ok()) << answer.error();
        if (c.expected_output) {
            EXPECT_EQ(sink.output(), *c.expected_output);
        }
        final_record();
        EXPECT_EQ(sink.texts().back(), c.expected_final);
        expect_released(leader);
    }
}

TEST_F(StreamCommandTest, StopRequestEndsTheGroupWhateverItsSource) {
    enum class Source { cancel, page_change, exit };
    for (const Source source : {Source::cancel, Source::page_change, Source::exit}) {
        SCOPED_TRACE(static_cast<int>(source));
        lifecycle = streams::StreamLifecycle::create(gate);
        sink.reset();
        auto running = start(command("echo $$; sleep 100 & sleep 100"));
        const pid_t leader = wait_for_leader(running);

        if (source == Source::cancel) {
            EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "job"));
        } else {
            auto [generation, receivers] = lifecycle->invalidate_requested_by(
                source == Source::exit ? streams::StopRequestSource::application_exit
                                       : streams::StopRequestSource::document_invalidation);
            ASSERT_EQ(receivers.size(), 1u);
            EXPECT_EQ(streams::resolved(receivers, std::chrono::steady_clock::now() + 15s), true);
        }
        ASSERT_TRUE(running.get().ok());
        final_record();
        EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":-1})");
        expect_released(leader);
    }
}

TEST_F(StreamCommandTest, FailedDeliveryEndsTheCommandAndNothingIsSentAfter) {
    sink.fail_from_attempt = 2;
    auto running = start(command("echo $$; sleep 0.3; yes"));
    const auto answer = running.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(sink.attempts(), 2); // the leader's line, then the failed send
    ASSERT_EQ(sink.texts().size(), 1u);
    std::istringstream line(sink.output());
    pid_t leader = 0;
    line >> leader;
    expect_released(leader);
}

TEST_F(StreamCommandTest, CancelledBeforeStartRunsNothing) {
    const fs::path marker =
        fs::temp_directory_path() / ("stream-marker-" + std::to_string(::getpid()));
    fs::remove(marker);
    EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "job"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        sink.reset();
        ASSERT_TRUE(execute(command("touch '" + marker.string() + "'")).ok());
        EXPECT_EQ(sink.texts(), std::vector<std::string>{R"({"type":"exit","exitCode":130})"});
    }
    EXPECT_FALSE(fs::exists(marker));
    expect_released();
}

// ---------------------------------------------------------------------------------------------
// What reaches the child and what comes back

TEST_F(StreamCommandTest, InputReachesTheChildInBothEncodings) {
    const std::string megabyte(streams::decoded_limit, 'z');
    const struct {
        const char* name;
        json extra;
        std::string command;
        std::string expected;
    } cases[] = {
        {"text", {{"stdin", "abc"}}, "cat", "abc"},
        {"utf8 named", {{"stdin", "é\n"}, {"stdinEncoding", "utf8"}}, "cat", "é\n"},
        {"base64",
         {{"stdin", "aGVsbG8gd29ybGQ="}, {"stdinEncoding", "base64"}},
         "cat",
         "hello world"},
        {"empty input is closed at once", {{"stdin", ""}}, "cat; echo end", "end\n"},
        {"largest input, base64",
         {{"stdin", base::base64_encode(megabyte)}, {"stdinEncoding", "base64"}},
         "wc -c | tr -d ' '",
         "1048576\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.reset();
        ASSERT_TRUE(execute(command(c.command, c.extra)).ok());
        EXPECT_EQ(sink.output(), c.expected);
        EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":0})");
    }
    expect_released();
}

TEST_F(StreamCommandTest, WorkingDirectoryEnvironmentAndBothStreams) {
    ASSERT_TRUE(execute(command(R"(printf '%s|%s' "$PWD" "$KESH_STREAM_VALUE"; echo oops >&2)",
                                {{"cwd", "/tmp"}, {"env", {{"KESH_STREAM_VALUE", "from page"}}}}))
                    .ok());
    EXPECT_EQ(sink.output("stdout"), "/tmp|from page");
    EXPECT_EQ(sink.output("stderr"), "oops\n");
    for (const auto& text : sink.texts())
        EXPECT_EQ(text.rfind(R"({"type":)", 0), 0u) << text; // "type" comes first
}

TEST_F(StreamCommandTest, CharactersAreNeverSplitAcrossRecords) {
    // é arrives as two reads; the output ends inside a three-byte character.
    ASSERT_TRUE(execute(command(R"(printf '\303'; sleep 0.3; printf '\251a\342\202')")).ok());
    const auto records = sink.records();
    ASSERT_GE(records.size(), 3u); // the text, one U+FFFD for the cut character, "exit"
    EXPECT_EQ(records.front()["data"].get<std::string>().rfind("é", 0), 0u);
    EXPECT_EQ(sink.output(), "éa\xEF\xBF\xBD");
}

TEST_F(StreamCommandTest, LongOutputArrivesInRecordsOfOnePieceEachWithCharactersWhole) {
    // Three-byte characters in seven-byte lines: piece boundaries fall inside characters, and
    // the pipe fills, so the pipe is read in long runs that are cut into pieces.
    ASSERT_TRUE(execute(command("yes '€€' | head -n 40000")).ok());
    std::string expected;
    for (int line = 0; line < 40000; ++line)
        expected += "€€\n";
    EXPECT_EQ(sink.output(), expected);
    const auto records = sink.records();
    ASSERT_GT(records.size(), 40000u * 7 / 4096);
    for (std::size_t index = 0; index + 1 < records.size(); ++index) {
        // One piece of at most 4,096 bytes, plus the bytes of a character begun in the last one.
        EXPECT_LE(records[index]["data"].get<std::string>().size(), 4096u + 2) << index;
    }
}

TEST_F(StreamCommandTest, RefusalsBeforeTheStartSendNoRecord) {
    const struct {
        const char* name;
        json message;
        std::string expected;
    } cases[] = {
        {"encoding with a capital letter",
         command("cat", {{"stdin", "abc"}, {"stdinEncoding", "Base64"}}),
         "Invalid command stdin encoding"},
        {"bad base64", command("cat", {{"stdin", "abc"}, {"stdinEncoding", "base64"}}),
         "Invalid command stdin encoding"},
        {"text too long, any encoding",
         command("cat", {{"stdin", std::string(streams::encoded_limit + 1, 'A')},
                         {"stdinEncoding", "nonsense"}}),
         "Command stdin exceeds limit"},
        {"decoded input too long",
         command("cat",
                 {{"stdin", base::base64_encode(std::string(streams::decoded_limit + 1, 'q'))},
                  {"stdinEncoding", "base64"}}),
         "Command stdin exceeds limit"},
        {"missing working directory", command("true", {{"cwd", "/nonexistent/stream-test"}}),
         "Failed to spawn: No such file or directory (os error 2)"},
        {"NUL byte in the command", command(std::string("echo a\0b", 8)),
         "Failed to spawn: the command or its working directory contains a NUL byte"},
        // Each would set a variable other than the approved one (X to "injected=", or A).
        {"environment name holding =", command("true", {{"env", {{"X=injected", ""}}}}),
         "Invalid authorized command"},
        {"empty environment name", command("true", {{"env", {{"", "x"}}}}),
         "Invalid authorized command"},
        {"NUL in an environment name", command("true", {{"env", {{std::string("A\0B", 3), "x"}}}}),
         "Invalid authorized command"},
        {"NUL in an environment value",
         command("true", {{"env",
                           {{"A", std::string("1\0"
                                              "2",
                                              3)}}}}),
         "Invalid authorized command"},
        {"command of another type", json{{"commandId", "job"}, {"command", 5}},
         "Invalid authorized command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = execute(c.message);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.expected);
    }
    EXPECT_TRUE(sink.texts().empty());
    expect_released();
}

TEST(StreamCommandMessage, ReadsTheApprovedDescription) {
    const struct {
        json message;
        bool valid;
    } cases[] = {
        {{{"commandId", "a"}, {"command", "ls"}, {"type", "command"}, {"extra", 1}}, true},
        {{{"commandId", "a"},
          {"command", "ls"},
          {"cwd", nullptr},
          {"env", nullptr},
          {"stdin", nullptr},
          {"stdinEncoding", nullptr},
          {"timeout", nullptr}},
         true},
        {{{"commandId", "a"}, {"command", "ls"}, {"timeout", 0}}, true},
        {{{"command", "ls"}}, false},
        {{{"commandId", 1}, {"command", "ls"}}, false},
        {{{"commandId", "a"}, {"command", nullptr}}, false},
        {{{"commandId", "a"}, {"command", "ls"}, {"timeout", -1}}, false},
        {{{"commandId", "a"}, {"command", "ls"}, {"timeout", 1.5}}, false},
        {{{"commandId", "a"}, {"command", "ls"}, {"timeout", "1000"}}, false},
        {{{"commandId", "a"}, {"command", "ls"}, {"env", {{"A", 1}}}}, false},
        {{{"commandId", "a"}, {"command", "ls"}, {"env", json::array()}}, false},
        {{{"commandId", "a"}, {"command", "ls"}, {"cwd", 3}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streams::read_command_message(c.message).ok(), c.valid) << c.message.dump();
}

// ---------------------------------------------------------------------------------------------
// A page that falls behind

TEST_F(StreamCommandTest, SlowPageBoundsWhatIsQueuedAndLosesNothing) {
    undelivered_limit = 256 * 1024;
    sink.manual_delivery = true;
    std::atomic<bool> page_open{true};
    std::thread page([&] {
        while (page_open) {
            sink.take(32 * 1024);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto answer = execute(command("head -c 8388608 /dev/zero | tr '\\0' a"));
    page_open = false;
    page.join();
    ASSERT_TRUE(answer.ok());
    const std::string output = sink.output();
    EXPECT_EQ(output.size(), 8388608u);
    EXPECT_EQ(output.find_first_not_of('a'), std::string::npos);
    // At most one more record per stream than the limit (each record holds up to 4 KiB).
    EXPECT_LE(sink.most_undelivered(), undelivered_limit + 2 * 8192);
    EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":0})");
}

TEST_F(StreamCommandTest, StopWinsWhileThePageIsBehind) {
    undelivered_limit = 64 * 1024;
    sink.manual_delivery = true; // the page takes nothing
    auto running = start(command("yes"));
    ASSERT_TRUE(sink.wait_until([&] { return sink.undelivered_bytes() > undelivered_limit; }));
    std::this_thread::sleep_for(100ms); // reading has stopped; the child waits on its pipe
    const std::size_t queued = sink.undelivered_bytes();
    EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "job"));
    ASSERT_TRUE(running.get().ok());
    EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":-1})");
    EXPECT_LE(queued, undelivered_limit + 2 * 8192);
    expect_released();
}

// ---------------------------------------------------------------------------------------------
// With the service's approval

namespace {

const std::string authorization_id(64, 'c');

} // namespace

TEST_F(StreamCommandTest, OnlyAnApprovedCommandOfTypeCommandRuns) {
    const struct {
        const char* name;
        std::string mode;
        std::string message;
        json flags; // flag arguments of the request
        bool fenced_before;
        json expected_answer;
        std::vector<std::string> expected_records;
    } cases[] = {
        {"approved",
         "approved",
         R"({"type":"command","commandId":"job","command":"printf hello; exit 3"})",
         json::object(),
         false,
         nullptr,
         {R"({"type":"stdout","data":"hello"})", R"({"type":"exit","exitCode":3})"}},
        {"not approved",
         "approved_false",
         R"({"type":"command","commandId":"job","command":"printf hello"})",
         json::object(),
         false,
         "Zozivud operation was not authorized",
         {}},
        {"another operation type",
         "approved",
         R"({"type":"file_read","commandId":"job","command":"printf hello"})",
         json::object(),
         false,
         "Zozivud operation type is not allowed here",
         {}},
        {"no command",
         "approved",
         R"({"type":"command","commandId":"job"})",
         json::object(),
         false,
         "Invalid authorized command",
         {}},
        {"fenced session, fence origin asked",
         "approved",
         R"({"type":"command","commandId":"job","command":"printf hello"})",
         {{"includeStreamFenceOrigin", true}, {"includeStreamFenceCleanup", "true"}},
         true,
         {{"message", streams::fence_text},
          {"streamFence", {{"origin", "owner_timeout"}, {"version", 1}}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::UpdateGate case_gate;
        lifecycle = streams::StreamLifecycle::create(case_gate);
        sink.reset();
        if (c.fenced_before) {
            auto earlier = streams::register_command(
                lifecycle, 0, "earlier",
                [](const base::process::StartCancelled&) { return base::ok(); });
            ASSERT_TRUE(earlier.ok() && std::holds_alternative<streams::Registration>(*earlier));
            std::get<streams::Registration>(*earlier).completion.set_outcome(
                streams::StreamFence{streams::FenceOrigin::owner_timeout,
                                     streams::CleanupFailure::leader_wait_timed_out, std::nullopt});
        }

        AuthorizationServer server(c.mode, c.message, authorization_id);
        int touches = 0;
        streams::StreamServices services;
        services.redemption.current_page_url = [&] {
            return std::optional(server.page_url("/agent"));
        };
        services.redemption.touch_keep_awake = [&] { ++touches; };
        services.redemption.allowed_hosts_variable = [] { return std::optional<std::string>(); };

        streams::StreamRequest request;
        request.lifecycle = lifecycle;
        request.page_generation = lifecycle->page_generation();
        request.call = {authorization_id,
                        std::make_shared<const json>(*base::parse_json(c.message))};
        for (std::size_t index = 0; index < streams::flag_names.size(); ++index) {
            const std::string name(streams::flag_names[index]);
            if (c.flags.contains(name))
                request.flags[index] = std::make_shared<const json>(c.flags[name]);
        }

        const auto result = streams::execute_authorized_stream_command(request, sink, services);
        // What the page receives: null on success, else the error value.
        const json answer = result ? json(nullptr) : result.failure().value;
        const auto requests = server.stop();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["problems"], json::array());
        EXPECT_EQ(answer, c.expected_answer);
        EXPECT_EQ(sink.texts(), c.expected_records);
        EXPECT_EQ(touches, c.mode == "approved" ? 1 : 0);
        EXPECT_EQ(case_gate.state().active, 0u);
        EXPECT_FALSE(lifecycle->is_running("job"));
    }
}

// ---------------------------------------------------------------------------------------------
// The user's login shell

TEST_F(StreamCommandTest, LoginProfileRunsAndItsForkedHelperDoesNotHoldTheStop) {
    // This process's own HOME (see main.cpp): a profile that exports a value and leaves a helper
    // running in the command's group, which outlives the shell as an orphan when the group ends.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const fs::path profile = fs::path(home) / ".profile";
    std::ofstream(profile) << "export KESH_PROFILE_VALUE=from-profile\nsleep 100 &\n";
    auto running = start(command("echo $$ \"$KESH_PROFILE_VALUE\"; sleep 100"));
    const pid_t leader = wait_for_leader(running);
    fs::remove(profile);
    EXPECT_EQ(sink.output(), std::to_string(leader) + " from-profile\n");
    EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "job"));
    ASSERT_TRUE(running.get().ok());
    EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":-1})");
    expect_released(leader);
}

TEST_F(StreamCommandTest, OrphansAreReapedAndLaterCommandsWork) {
    // An orphan in a session of its own, which no stop of the command's group reaches.
    auto running = start(command("echo $$; setsid sleep 0.2 >/dev/null 2>&1 & echo $!"));
    ASSERT_TRUE(running.get().ok());
    std::istringstream printed(sink.output());
    pid_t leader = 0;
    pid_t orphan = 0;
    ASSERT_TRUE(printed >> leader >> orphan) << sink.output();
    EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":0})");
    expect_released();
    EXPECT_NE(leader, orphan);
    // Reaped once it ended, so no zombie is left under this process.
    EXPECT_TRUE(
        RecordingSink::wait_until([&] { return !fs::exists("/proc/" + std::to_string(orphan)); }));
    EXPECT_EQ(test_support::zombies_below(::getpid()), std::vector<std::string>());

    sink.reset();
    ASSERT_TRUE(execute(command("printf later")).ok());
    EXPECT_EQ(sink.output(), "later");
    EXPECT_EQ(sink.texts().back(), R"({"type":"exit","exitCode":0})");
}

// ---------------------------------------------------------------------------------------------
// Stops that cannot be confirmed

namespace {

// Makes the command's group outlive every signal sent to it: a helper moves itself into a group
// of its own in the command's session and leaves behind a child that joined the command's group
// and exited. That child stays a zombie in the command's group for as long as the helper, which
// never waits for it, lives; the group's signals do not reach the helper. Once the zombie is in
// place and the helper has let go of the command's streams, the helper hands "holder <its pid>
// <the zombie's pid>" to the command's python, which prints it and lets the command go on. The
// line is printed only after the helper's last step that needs the command: a stop that follows
// at once (and kills the python waiting for the hand-off) can no longer end the helper, as a
// failed hand-off write would, and with it the zombie.
const char* const group_holder = R"(
import os, sys, time
group = int(sys.argv[1])
ready_read, ready_write = os.pipe()
if os.fork() == 0:
    os.close(ready_read)
    os.setpgid(0, 0)
    zombie = os.fork()
    if zombie == 0:
        os.setpgid(0, group)
        os._exit(0)
    os.waitid(os.P_PID, zombie, os.WEXITED | os.WNOWAIT)
    null = os.open(os.devnull, os.O_RDWR)
    for stream in (0, 1, 2):
        os.dup2(null, stream)
    os.write(ready_write, b"holder %d %d\n" % (os.getpid(), zombie))
    os.close(ready_write)
    # Ends itself in time should a failed test never end it.
    time.sleep(120)
os.close(ready_write)
line = b""
while chunk := os.read(ready_read, 64):
    line += chunk
os.write(1, line)
)";

struct Holder {
    pid_t helper = 0;
    pid_t zombie = 0;
};

std::optional<Holder> find_holder(const std::string& output) {
    const auto at = output.find("holder ");
    if (at == std::string::npos || output.find('\n', at) == std::string::npos)
        return std::nullopt;
    std::istringstream line(output.substr(at + 7));
    Holder holder;
    if (!(line >> holder.helper >> holder.zombie))
        return std::nullopt;
    return holder;
}

// Ends the helper when it goes out of scope, whatever the test's path; both the helper and its
// zombie were orphaned onto the process keeper, which reaps them.
struct HolderRelease {
    explicit HolderRelease(std::optional<Holder>& watched) : holder(watched) {}
    HolderRelease(const HolderRelease&) = delete;
    HolderRelease& operator=(const HolderRelease&) = delete;
    void operator()() {
        if (!holder)
            return;
        ::kill(holder->helper, SIGKILL);
        for (const pid_t pid : {holder->helper, holder->zombie})
            EXPECT_TRUE(RecordingSink::wait_until([&] {
                return !fs::exists("/proc/" + std::to_string(pid));
            })) << pid;
        holder.reset();
    }
    ~HolderRelease() { (*this)(); }

    std::optional<Holder>& holder;
};

} // namespace

TEST_F(StreamCommandTest, UnconfirmedStopFencesTheSessionWithItsOrigin) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs python3";
    using streams::CleanupFailure;
    using streams::FenceOrigin;
    using streams::StreamFence;
    enum class End { cancel, cancel_gives_up_waiting, time_out, process_error, delivery_failed };
    const struct {
        const char* name;
        End end;
        std::string rest; // what the command runs once the holder is in place
        json extra;
        StreamFence expected_fence;
        std::optional<std::string> expected_final;
    } cases[] = {
        {"cancel",
         End::cancel,
         "sleep 100",
         json::object(),
         {FenceOrigin::owner_stop_requested, CleanupFailure::tree_unconfirmed, std::nullopt},
         R"({"type":"exit","exitCode":-1})"},
        // The cancel's own wait ends while the owner is still confirming the group's stop.
        {"cancel that gives up waiting",
         End::cancel_gives_up_waiting,
         "sleep 100",
         json::object(),
         {FenceOrigin::cancel_wait_timeout, std::nullopt,
          streams::OwnerPhase::stop_cleanup_tree_and_leader_pending},
         R"({"type":"exit","exitCode":-1})"},
        {"time-out",
         End::time_out,
         "sleep 100",
         {{"timeout", 5000}},
         {FenceOrigin::owner_timeout, CleanupFailure::tree_unconfirmed, std::nullopt},
         R"({"type":"error","message":"Command timed out after 5000ms"})"},
        {"input no one reads",
         End::process_error,
         "exec 0<&-; sleep 100",
         {{"stdin", std::string(streams::decoded_limit, 'x')}},
         {FenceOrigin::owner_process_error, std::nullopt, std::nullopt},
         R"j({"type":"error","message":"Process error: Broken pipe (os error 32)"})j"},
        // Sends fail from the third on: after the leader's and the holder's lines.
        {"page gone",
         End::delivery_failed,
         "yes",
         json::object(),
         {FenceOrigin::owner_delivery_failed, std::nullopt, std::nullopt},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::UpdateGate case_gate;
        lifecycle = streams::StreamLifecycle::create(case_gate);
        sink.reset();
        if (c.end == End::delivery_failed)
            sink.fail_from_attempt = 3;
        json extra = c.extra;
        extra["env"] = {{"KESH_GROUP_HOLDER", group_holder}};
        auto running =
            start(command("echo $$; python3 -c \"$KESH_GROUP_HOLDER\" $$; " + c.rest, extra));
        const pid_t leader = wait_for_leader(running);
        std::optional<Holder> holder;
        HolderRelease release{holder};
        RecordingSink::wait_until([&] {
            holder = find_holder(sink.output());
            return holder || running.wait_for(0s) == std::future_status::ready;
        });
        ASSERT_TRUE(holder) << sink.output() << sink.output("stderr");

        std::optional<bool> cancelled;
        if (c.end == End::cancel) {
            cancelled = streams::cancel_stream_command(lifecycle, "job");
        } else if (c.end == End::cancel_gives_up_waiting) {
            auto first = std::async(std::launch::async, [&] {
                return streams::cancel_stream_command(lifecycle, "job");
            });
            // The leader is reaped by the group stop's first probe, which the owner starts only
            // after it entered the stop sequence; the probes then go on for well over a second.
            ASSERT_TRUE(RecordingSink::wait_until([&] { return ::kill(leader, 0) != 0; }));
            cancelled = streams::cancel_stream_command(lifecycle, "job", 0ms);
            EXPECT_FALSE(first.get());
        }
        ASSERT_TRUE(running.get().ok());
        if (cancelled) {
            EXPECT_FALSE(*cancelled);
        }
        if (c.expected_final) {
            EXPECT_EQ(sink.texts().back(), *c.expected_final);
        } else {
            EXPECT_EQ(sink.attempts(), 3);
        }
        EXPECT_EQ(lifecycle->fence(), c.expected_fence);
        EXPECT_TRUE(case_gate.state().blocked);
        EXPECT_EQ(case_gate.state().active, 0u);
        EXPECT_FALSE(lifecycle->is_running("job"));
        EXPECT_EQ(processes::process_group_probe(leader), processes::GroupProbe::Alive);

        // The fenced session starts nothing more (under an id never cancelled).
        sink.reset();
        const auto refused = execute(command("true", {{"commandId", "next"}}));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), streams::fence_text);
        EXPECT_TRUE(sink.texts().empty());

        release();
        EXPECT_EQ(processes::process_group_probe(leader), processes::GroupProbe::Gone);
    }
}
