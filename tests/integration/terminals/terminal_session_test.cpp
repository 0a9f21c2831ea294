// Terminal sessions on real pseudo-terminals with the hermetic HOME and SHELL of this process:
// output and the one exit record, input, resize, kill, a page that is gone, the exit work, and no
// terminal descriptor in any other child.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process_group.h"
#include "program/composition.h"
#include "program/shutdown.h"
#include "support/proc_files.h"
#include "terminals/pty_manager.h"

namespace {

using namespace std::chrono_literals;
using terminals::AuthorizedPtyCreate;
using terminals::PtyManager;

// Records what a session sends on its page channel; can play a page that is gone.
class RecordingSink final : public terminals::OutputSink {
public:
    explicit RecordingSink(std::size_t accepted_sends = SIZE_MAX) : m_accepted(accepted_sends) {}

    base::Result<void> send(std::string text) override {
        std::lock_guard lock(m_mutex);
        if (m_messages.size() >= m_accepted)
            return base::fail("channel closed: the page is gone");
        m_messages.push_back(std::move(text));
        m_changed.notify_all();
        return base::ok();
    }
    std::size_t undelivered_bytes() const override { return 0; }
    bool page_alive() const override { return !m_gone; }
    void leave_page() { m_gone = true; }

    // Waits (with a generous limit) until `done` holds for the messages so far.
    template <class Predicate> bool wait_until(Predicate done, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_messages); });
    }
    bool wait_for_output(const std::string& text) {
        return wait_until(
            [&](const auto&) { return output_locked().find(text) != std::string::npos; });
    }
    // The exit record, once it came.
    std::optional<nlohmann::json> wait_for_exit() {
        if (!wait_until(
                [](const auto& messages) { return !messages.empty() && is_exit(messages.back()); }))
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        return nlohmann::json::parse(m_messages.back());
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::string output() {
        std::lock_guard lock(m_mutex);
        return output_locked();
    }

    static bool is_exit(const std::string& message) {
        return message.starts_with("{\"exitCode\":") && message.ends_with("\"type\":\"exit\"}");
    }

private:
    std::string output_locked() const {
        std::string text;
        for (const auto& message : m_messages)
            if (!is_exit(message))
                text += message;
        return text;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    std::size_t m_accepted;
    std::atomic<bool> m_gone{false};
};

class TerminalSessionTest : public ::testing::Test {
protected:
    AuthorizedPtyCreate message(std::string id, std::string command) {
        AuthorizedPtyCreate result;
        result.session_id = std::move(id);
        result.command = std::move(command);
        return result;
    }

    base::Result<terminals::PtyCreateResult>
    create(const AuthorizedPtyCreate& request, std::shared_ptr<RecordingSink> sink,
           terminals::CreateOptions options = terminals::current_create_options()) {
        auto operation = m_gate.take_operation();
        EXPECT_TRUE(operation);
        return terminals::execute_pty_create(*m_manager, request, std::move(*operation),
                                             std::move(sink), options);
    }

    bool wait_until_gone() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (m_manager->session_count() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return m_manager->session_count() == 0;
    }

    void TearDown() override {
        for (const auto& id : m_manager->session_ids())
            terminals::execute_pty_kill(*m_manager, id);
        EXPECT_TRUE(wait_until_gone());
        // A session that is gone holds the gate no more (the fixture's gate goes next).
        EXPECT_EQ(m_gate.state().active, 0u);
    }

    update::UpdateGate m_gate;
    std::shared_ptr<PtyManager> m_manager = std::make_shared<PtyManager>();
};

TEST_F(TerminalSessionTest, CommandOutputThenExactlyOneExitRecord) {
    auto sink = std::make_shared<RecordingSink>();
    auto created = create(message("one", "printf word; exit 3"), sink);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->session_id, "one");
    ASSERT_TRUE(created->pid);

    auto record = sink->wait_for_exit();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, nlohmann::json::parse(R"({"exitCode":3,"sessionId":"one","type":"exit"})"));
    EXPECT_EQ(sink->output(), "word");
    // The session released its update guard once its waiter removed it.
    EXPECT_TRUE(wait_until_gone());
    EXPECT_EQ(m_gate.state().active, 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink->messages().back(), record->dump());
}

TEST_F(TerminalSessionTest, InteractiveShellTakesInputAndResizes) {
    auto sink = std::make_shared<RecordingSink>();
    auto request = message("shell", "");
    request.rows = 24;
    request.cols = 80;
    ASSERT_TRUE(create(request, sink));

    ASSERT_TRUE(terminals::execute_pty_input(*m_manager, "shell", "stty size\n"));
    ASSERT_TRUE(sink->wait_for_output("24 80"));
    ASSERT_TRUE(terminals::execute_pty_resize(*m_manager, "shell", {30, 100}));
    ASSERT_TRUE(terminals::execute_pty_input(*m_manager, "shell", "stty size\n"));
    ASSERT_TRUE(sink->wait_for_output("30 100"));
    ASSERT_TRUE(terminals::execute_pty_input(*m_manager, "shell", "exit 7\n"));

    auto record = sink->wait_for_exit();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["exitCode"], 7);
    EXPECT_TRUE(wait_until_gone());
    // Once removed, the id names nothing.
    auto input = terminals::execute_pty_input(*m_manager, "shell", "x");
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), "Session 'shell' not found");
    auto resize = terminals::execute_pty_resize(*m_manager, "shell", {1, 1});
    ASSERT_FALSE(resize);
    EXPECT_EQ(resize.error(), "Session 'shell' not found");
}

TEST_F(TerminalSessionTest, KillEndsAShellThatIgnoresHangUp) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(
        create(message("stubborn", "trap '' HUP; echo ready; while :; do sleep 1; done"), sink));
    ASSERT_TRUE(sink->wait_for_output("ready"));

    terminals::execute_pty_kill(*m_manager, "stubborn");
    terminals::execute_pty_kill(*m_manager, "stubborn");
    terminals::execute_pty_kill(*m_manager, "never-created");
    auto record = sink->wait_for_exit();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["exitCode"], 1); // ended by a signal
    EXPECT_TRUE(wait_until_gone());
    const auto messages = sink->messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), RecordingSink::is_exit), 1);
}

TEST_F(TerminalSessionTest, CharacterSplitAcrossReadsArrivesWhole) {
    auto sink = std::make_shared<RecordingSink>();
    // The euro sign's three bytes in two writes, apart in time, so in two reads; then a stream
    // that ends inside a character.
    ASSERT_TRUE(create(
        message("utf8", R"(printf '\342\202'; sleep 0.3; printf '\254 end\342\202')"), sink));
    ASSERT_TRUE(sink->wait_for_exit());
    // A character cut by the read would show as replacement characters in the middle.
    EXPECT_EQ(sink->output(), "\xE2\x82\xAC end\xEF\xBF\xBD");
}

// An id is refused while its session lives and free again from its exit record, while what the
// shell left in its session is still being ended: that keeps the terminal and the update-gate
// hold until it is gone.
TEST_F(TerminalSessionTest, IdIsFreeFromTheExitRecordAndTheHoldStaysUntilTheSessionEnded) {
    auto first = std::make_shared<RecordingSink>();
    ASSERT_TRUE(create(message("same", "(trap '' HUP; exec sleep 100) & echo \"member $! end\"; "
                                       "read line; exit 4"),
                       first));
    ASSERT_TRUE(first->wait_for_output(" end"));
    int member = 0;
    const std::string output = first->output();
    ASSERT_EQ(std::sscanf(output.c_str() + output.find("member "), "member %d end", &member), 1)
        << output;

    auto second = std::make_shared<RecordingSink>();
    auto refused = create(message("same", "echo second"), second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Session 'same' already exists");
    EXPECT_EQ(m_gate.state().active, 1u) << "the refused creation kept its guard";
    EXPECT_TRUE(second->messages().empty());

    // The shell exits by itself; the member, deaf to the hang-up, lives on until it is killed.
    ASSERT_TRUE(terminals::execute_pty_input(*m_manager, "same", "\n"));
    const auto exit_record = first->wait_for_exit();
    ASSERT_TRUE(exit_record);
    EXPECT_EQ((*exit_record)["exitCode"], 4);
    ASSERT_TRUE(create(message("same", "echo second; read line"), second));
    ASSERT_TRUE(second->wait_for_output("second"));

    // Looked at in this order: once the first session's hold is gone, its member must be too.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (m_gate.state().active > 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first session never ended";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(::kill(member, 0) != 0 && errno == ESRCH)
        << "the hold went while " << member << " ran";
    EXPECT_EQ(m_manager->session_count(), 1u);
    EXPECT_FALSE(m_gate.state().blocked);
}

TEST_F(TerminalSessionTest, EnvironmentAndWorkingDirectory) {
    const std::string home = std::getenv("HOME");
    const auto folder = std::filesystem::path(home) / "work folder";
    std::filesystem::create_directories(folder);
    struct Case {
        std::optional<std::string> cwd;
        std::string expected_directory;
    } cases[] = {
        {folder.string(), folder.string()}, {std::nullopt, home},    {"", home},
        {"/no/such/folder", home},          {"/etc/hostname", home}, // a file, not a folder
    };
    int index = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.cwd.value_or("(none)"));
        auto request = message("env" + std::to_string(index++),
                               R"(printf '%s|%s|%s' "$PWD" "$LD_LIBRARY_PATH" "$EXTRA")");
        request.cwd = entry.cwd;
        request.env = {{{"LD_LIBRARY_PATH", "/from/message"}, {"EXTRA", "a b"}}};
        auto options = terminals::current_create_options();
        // The message's own LD_LIBRARY_PATH wins over the application-image rule.
        options.library_path = processes::LibraryPathOverride::remove();
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_TRUE(create(request, sink, options));
        ASSERT_TRUE(sink->wait_for_exit());
        EXPECT_EQ(sink->output(), entry.expected_directory + "|/from/message|a b");
    }
}

TEST_F(TerminalSessionTest, ShellThatCannotBeFoundStartsNothing) {
    auto options = terminals::current_create_options();
    options.shell = "/no/such/shell";
    auto sink = std::make_shared<RecordingSink>();
    auto failed = create(message("missing", "true"), sink, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to spawn command: Unable to spawn /no/such/shell because it "
                              "doesn't exist on the filesystem and was not found in PATH");
    // The step's prefix leaves the cause's kind for callers that decide by it.
    EXPECT_EQ(failed.error_kind(), base::ErrorKind::not_found);
    EXPECT_EQ(m_manager->session_count(), 0u);
    EXPECT_EQ(m_gate.state().active, 0u);
}

TEST_F(TerminalSessionTest, SessionWhosePageIsGoneEndsByItself) {
    // The page takes the first piece and is gone afterwards.
    auto sink = std::make_shared<RecordingSink>(1);
    ASSERT_TRUE(create(message("orphan", "echo one; sleep 1; echo two; sleep 100"), sink));
    EXPECT_TRUE(wait_until_gone());
    EXPECT_EQ(sink->messages().size(), 1u);
}

TEST_F(TerminalSessionTest, SilentSessionEndsWhenItsPageIsGone) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(create(message("silent", "echo ready; exec sleep 100"), sink));
    ASSERT_TRUE(sink->wait_for_output("ready"));
    sink->leave_page();
    EXPECT_TRUE(wait_until_gone());
}

TEST_F(TerminalSessionTest, BackgroundProcessHoldingTheTerminalDelaysTheExitRecordOnly) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(create(
        message("background", "(trap '' HUP; sleep 3; echo late) & echo early; exit 4"), sink));
    auto record = sink->wait_for_exit();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["exitCode"], 4);
    EXPECT_TRUE(wait_until_gone());
    std::this_thread::sleep_for(1500ms); // past the background process's "late"
    const auto messages = sink->messages();
    EXPECT_TRUE(RecordingSink::is_exit(messages.back()));
    EXPECT_EQ(sink->output(), "early\r\n");
}

TEST_F(TerminalSessionTest, NoTerminalDescriptorReachesAnotherChild) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(create(message("hygiene", "ls -l /proc/$$/fd; read line"), sink));
    ASSERT_TRUE(sink->wait_for_output("\r\n"));

    // A child started the plainest way, inheriting whatever is not close-on-exec.
    std::FILE* listing = ::popen("ls -l /proc/self/fd", "r");
    ASSERT_NE(listing, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, listing))
        text += buffer;
    ::pclose(listing);
    EXPECT_EQ(text.find("ptmx"), std::string::npos) << text;

    ASSERT_TRUE(terminals::execute_pty_input(*m_manager, "hygiene", "\n"));
    ASSERT_TRUE(sink->wait_for_exit());
    // The shell itself holds nothing of the master either.
    EXPECT_EQ(sink->output().find("ptmx"), std::string::npos) << sink->output();
}

TEST_F(TerminalSessionTest, ExitWorkEndsEverySessionWithinItsTime) {
    program::Composition composition(m_gate);
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (const char* command :
         {"trap '' HUP; echo ready; while :; do sleep 1; done", "echo ready; exec sleep 100", ""}) {
        auto sink = std::make_shared<RecordingSink>();
        auto operation = m_gate.take_operation();
        ASSERT_TRUE(operation);
        ASSERT_TRUE(terminals::execute_pty_create(
            *composition.terminals(), message(std::to_string(sinks.size()), command),
            std::move(*operation), sink, terminals::current_create_options()));
        sinks.push_back(sink);
    }
    ASSERT_TRUE(sinks[0]->wait_for_output("ready"));

    program::handle_exit(composition.exit_participants());
    EXPECT_EQ(composition.terminals()->session_count(), 0u);
    for (const auto& sink : sinks)
        EXPECT_TRUE(sink->wait_for_exit());
}

// A session's other processes: a job in a group of its own (job control on) and one that ignores
// the hang-up. However the session ends, none of them outlives it, and none is left a zombie.
TEST_F(TerminalSessionTest, EverySessionMemberEndsWithTheSession) {
    enum class Ending { kill, page_gone, exit_work };
    for (const auto ending : {Ending::kill, Ending::page_gone, Ending::exit_work}) {
        SCOPED_TRACE(static_cast<int>(ending));
        program::Composition composition(m_gate);
        auto& manager = ending == Ending::exit_work ? *composition.terminals() : *m_manager;
        auto sink = std::make_shared<RecordingSink>();
        auto operation = m_gate.take_operation();
        ASSERT_TRUE(operation);
        auto created = terminals::execute_pty_create(
            manager,
            message("members", "set -m; sleep 1000 & job=$!; (trap '' HUP; exec sleep 1001) & "
                               "echo \"pids $job $! end\"; wait"),
            std::move(*operation), sink, terminals::current_create_options());
        ASSERT_TRUE(created) << created.error();
        ASSERT_TRUE(sink->wait_for_output(" end"));
        const auto shell = static_cast<pid_t>(*created->pid);
        int job = 0;
        int immune = 0;
        const std::string output = sink->output();
        ASSERT_EQ(
            std::sscanf(output.c_str() + output.find("pids "), "pids %d %d end", &job, &immune), 2)
            << output;
        EXPECT_NE(::getpgid(job), shell); // the job leads a group of its own

        switch (ending) {
        case Ending::kill:
            terminals::execute_pty_kill(manager, "members");
            break;
        case Ending::page_gone:
            sink->leave_page();
            break;
        case Ending::exit_work:
            program::handle_exit(composition.exit_participants());
            break;
        }
        ASSERT_TRUE(sink->wait_for_exit());
        // The session (and its update-gate hold) goes only once it is empty.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (manager.session_count() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(manager.session_count(), 0u);
        EXPECT_TRUE(base::process::session_members(shell).empty());
        for (const pid_t member : {job, immune})
            EXPECT_TRUE(::kill(member, 0) != 0 && errno == ESRCH) << member;
        EXPECT_FALSE(m_gate.state().blocked);
    }
}

// A background job of the shell that outlives it, and one that a subshell left behind while the
// shell runs on: both are orphans, reaped once they end, and later sessions still work.
TEST_F(TerminalSessionTest, OrphansAreReapedAndLaterSessionsWork) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(create(message("orphans", "(sleep 0.2 &); sleep 0.5 & echo \"job $! end\"; "
                                          "sleep 0.2"),
                       sink));
    ASSERT_TRUE(sink->wait_for_output(" end"));
    int job = 0;
    const std::string output = sink->output();
    ASSERT_EQ(std::sscanf(output.c_str() + output.find("job "), "job %d end", &job), 1) << output;
    ASSERT_TRUE(sink->wait_for_exit());
    EXPECT_TRUE(wait_until_gone());
    EXPECT_TRUE(sink->wait_until(
        [&](const auto&) { return !std::filesystem::exists("/proc/" + std::to_string(job)); }));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!test_support::zombies_below(::getpid()).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test_support::zombies_below(::getpid()), std::vector<std::string>());

    auto later = std::make_shared<RecordingSink>();
    ASSERT_TRUE(create(message("later", "echo still working"), later));
    ASSERT_TRUE(later->wait_for_output("still working"));
    EXPECT_TRUE(later->wait_for_exit());
}

// A page that plays "slow": it takes its messages at a fixed pace, so a shell that writes a lot
// and exits leaves much of its output in the terminal while the page is behind.
class SlowSink final : public terminals::OutputSink {
public:
    SlowSink()
        : m_page([this] {
              while (!m_closing) {
                  std::this_thread::sleep_for(20ms);
                  std::lock_guard lock(m_mutex);
                  m_undelivered -= std::min<std::size_t>(m_undelivered, 64 * 1024);
              }
          }) {}
    ~SlowSink() override {
        m_closing = true;
        m_page.join();
    }
    base::Result<void> send(std::string text) override {
        std::lock_guard lock(m_mutex);
        if (RecordingSink::is_exit(text))
            m_exit = std::move(text);
        else if (m_exit.empty())
            m_received += text.size();
        else
            m_after_exit += text.size();
        m_undelivered += text.size();
        return base::ok();
    }
    std::size_t undelivered_bytes() const override {
        std::lock_guard lock(m_mutex);
        return m_undelivered;
    }
    bool page_alive() const override { return true; }

    std::optional<std::string> wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_exit.empty())
                    return m_exit;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    std::size_t received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    std::size_t after_exit() const {
        std::lock_guard lock(m_mutex);
        return m_after_exit;
    }

private:
    mutable std::mutex m_mutex;
    std::size_t m_undelivered = 0;
    std::size_t m_received = 0;
    std::size_t m_after_exit = 0;
    std::string m_exit;
    std::atomic<bool> m_closing{false};
    std::thread m_page;
};

TEST_F(TerminalSessionTest, EverythingTheShellWroteReachesASlowPageBeforeTheExitRecord) {
    auto sink = std::make_shared<SlowSink>();
    auto options = terminals::current_create_options();
    options.undelivered_limit = 256 * 1024;
    constexpr std::size_t total = 16u << 20;
    auto operation = m_gate.take_operation();
    ASSERT_TRUE(operation);
    // Letters only, so the terminal passes every byte as it is.
    ASSERT_TRUE(terminals::execute_pty_create(
        *m_manager,
        message("flood", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a"),
        std::move(*operation), sink, options));
    auto record = sink->wait_for_exit();
    ASSERT_TRUE(record);
    EXPECT_EQ(nlohmann::json::parse(*record)["exitCode"], 0);
    EXPECT_EQ(sink->received(), total);
    EXPECT_EQ(sink->after_exit(), 0u);
}

// Writes into a terminal whose program never reads: the input waits, and the session's stop ends
// it with the stopped text.
TEST(CancellableWriterTest, BlockedWriteEndsWhenTheSessionStops) {
    auto terminal = terminals::open_pseudo_terminal({24, 80});
    ASSERT_TRUE(terminal);
    const int master = *terminal->master.raw_descriptor();
    ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    terminals::CancellableWriter writer(base::UniqueFd(::fcntl(master, F_DUPFD_CLOEXEC, 0)),
                                        cancelled);

    base::Result<void> result = base::ok();
    std::thread input([&] { result = writer.write_all(std::string(1 << 20, 'x')); });
    // Stop only once the terminal's input buffer is full, so the write is the one waiting.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (pollfd entry{master, POLLOUT, 0};
         ::poll(&entry, 1, 0) != 0 && std::chrono::steady_clock::now() < deadline;
         entry.revents = 0)
        std::this_thread::sleep_for(10ms);
    cancelled->store(true);
    input.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "PTY session stopped");
    // Empty input writes nothing, so it succeeds even now.
    EXPECT_TRUE(writer.write_all(""));
    EXPECT_EQ(writer.write("x").error(), "PTY session stopped");
}

} // namespace
