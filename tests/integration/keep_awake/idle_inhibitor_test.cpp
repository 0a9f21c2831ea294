#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/spawn.h"
#include "base/uuid.h"
#include "keep_awake/idle_inhibitor.h"
#include "keep_awake/keep_awake.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keep_awake::InhibitorLock;
using keep_awake::InhibitorProgram;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

// Processes of group `group` that have not exited (zombies left to an absent reaper do not
// count: they hold nothing).
std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may vanish between the listing and this read. The text is then empty, no
        // parenthesis is found and the entry is skipped.
        std::string stat = read_file(entry.path() / "stat");
        // The command name stands in parentheses and may itself contain spaces or ")", so the
        // fields are counted from the last one. In "12 (a) b) S 1 12" the text after it gives
        // state S, parent 1 and group 12.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        pid_t process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != 'Z')
            members.push_back(std::stoi(name));
    }
    return members;
}

// Polls every 20 ms. The group is looked at before the clock, so one that is already empty passes
// even with a timeout of zero.
bool group_ends_within(pid_t group, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!live_members(group).empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Gives each test a directory of its own under a random name, with an empty `bin` in it. Until
// `install` is called, that folder holds no inhibitor at all.
class KeepAwakeInhibitor : public ::testing::Test {
protected:
    void SetUp() override {
        m_directory = fs::temp_directory_path() / ("inhibitor-" + base::Uuid::new_v4().simple());
        m_bin = m_directory / "bin";
        fs::create_directories(m_bin);
    }
    void TearDown() override { fs::remove_all(m_directory); }

    // Puts a stand-in `systemd-inhibit` first on the search path. It records its arguments and
    // process id next to itself, then runs `body`.
    void install(const std::string& body) {
        fs::path script = m_bin / "systemd-inhibit";
        // The temporary stream closes the file at the end of this statement. That has to happen
        // before the script is started, because Linux refuses to execute a file that is still open
        // for writing. Both records are written under another name and then moved, so a reader
        // never sees half of one, and both are in place before `body` can answer.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "here=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$@\" > \"$here/arguments.tmp\"\n"
                                 "mv \"$here/arguments.tmp\" \"$here/arguments\"\n"
                                 "echo $$ > \"$here/pid.tmp\"; mv \"$here/pid.tmp\" \"$here/pid\"\n"
                              << body << "\n";
        // A file made by a stream has no execute bit, and without one the script could not be
        // started.
        fs::permissions(script,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    InhibitorProgram program() const {
        return {"systemd-inhibit", m_bin.string() + ":/usr/bin:/bin"};
    }

    // Throws when the file is absent, so call it only after the script has got as far as its body:
    // after an answer, an exit or a timeout.
    pid_t recorded_pid() const { return std::stoi(read_file(m_bin / "pid")); }

    fs::path m_directory;
    fs::path m_bin;
};

// Like the real program: run the command after the options as a child and wait for it.
const char* const run_command = "shift 4\n\"$@\"";

TEST_F(KeepAwakeInhibitor, ReadyAcquiresInItsOwnGroupAndReleaseEndsTheGroup) {
    install(run_command);
    InhibitorLock lock(program());
    base::Result<void> acquired = lock.acquire();
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(lock.child_pid());
    pid_t child = *lock.child_pid();
    // `$$` in the script equals the pid held by the lock, so the lock started the script directly,
    // with no other process between them.
    EXPECT_EQ(recorded_pid(), child);
    EXPECT_EQ(::getpgid(child), child) << "the inhibitor leads a process group of its own";
    EXPECT_NE(::getpgid(child), ::getpgrp());
    EXPECT_TRUE(lock.is_running());

    std::string expected = "--what=idle\n--mode=block\n--who=Kesh Vedurere\n"
                           "--why=Kesh Vedurere Agent is running commands on this computer\n"
                           "sh\n-c\necho ready; exec tail --pid=\"$1\" -f /dev/null\n"
                           "velmora-keep-awake\n" +
                           std::to_string(::getpid()) + "\n";
    EXPECT_EQ(read_file(m_bin / "arguments"), expected);
    // The script's tail waits for this process, so the group has two live members; it must
    // not end by itself once the answer was read (tail dies when its output loses its reader).
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(lock.is_running());
    EXPECT_EQ(live_members(child).size(), 2u);

    lock.release();
    EXPECT_FALSE(lock.child_pid());
    EXPECT_FALSE(lock.is_running());
    EXPECT_TRUE(group_ends_within(child, 5s));
}

// Blanks around the word are accepted, but anything more on the line is not, nor is a byte that is
// not valid UTF-8 (`\377` is 0xFF) or a stream that ends with no answer.
TEST_F(KeepAwakeInhibitor, AnswersOtherThanReadyAreStopped) {
    struct Case {
        const char* body;
        const char* error; // nullptr: acquired
    } cases[] = {
        {"printf 'ready   \\n'; exec sleep 30", nullptr},
        {"printf '  ready'; exec sleep 30 >&-", nullptr}, // the end of the stream ends the line
        {"echo readyX; exec sleep 30", "inhibitor_unconfirmed"},
        {"echo 'ready now'; exec sleep 30", "inhibitor_unconfirmed"},
        {"printf 'ready\\377\\n'; exec sleep 30", "inhibitor_unconfirmed"},
        {"exit 1", "inhibitor_unconfirmed"}, // what a machine without a bus answers
        {"echo 'Failed to connect to bus' >&2; exit 1", "inhibitor_unconfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Without this, a script that failed to run would leave the previous case's pid to be read
        // as its own.
        fs::remove(m_bin / "pid");
        install(c.body);
        InhibitorLock lock(program());
        base::Result<void> acquired = lock.acquire();
        // Taken from the file because the lock no longer has a pid after a refused answer.
        pid_t child = recorded_pid();
        if (c.error == nullptr) {
            ASSERT_TRUE(acquired) << acquired.error();
            lock.release();
        } else {
            ASSERT_FALSE(acquired);
            EXPECT_EQ(acquired.error(), c.error);
            EXPECT_FALSE(lock.child_pid());
        }
        // The sleeping bodies would last 30 seconds, so a group that is gone within 5 was stopped
        // and did not just run out.
        EXPECT_TRUE(group_ends_within(child, 5s));
    }
}

TEST_F(KeepAwakeInhibitor, SilentInhibitorTimesOutAfterFiveSeconds) {
    install("exec sleep 60");
    InhibitorLock lock(program());
    auto start = std::chrono::steady_clock::now();
    base::Result<void> acquired = lock.acquire();
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), "inhibitor_unconfirmed");
    // The lower bound leaves 100 ms of slack under the five seconds.
    EXPECT_GE(waited, 4900ms);
    EXPECT_TRUE(group_ends_within(recorded_pid(), 5s));
}

TEST_F(KeepAwakeInhibitor, MissingProgramFailsToSpawn) {
    InhibitorLock on_path(InhibitorProgram{"systemd-inhibit", m_bin.string()}); // nothing there
    EXPECT_EQ(on_path.acquire().error(), "inhibitor_spawn_failed");
    // Here the program is given as a full path and no search path is set; the error must be the
    // same.
    InhibitorLock by_path(InhibitorProgram{(m_bin / "absent").string(), std::nullopt});
    EXPECT_EQ(by_path.acquire().error(), "inhibitor_spawn_failed");
    EXPECT_FALSE(by_path.is_running());
}

TEST_F(KeepAwakeInhibitor, AnInhibitorThatExitsIsSeenAsLost) {
    // `exec` keeps the pid, so it is the lock's own child that ends after 0.2 seconds, and not a
    // grandchild.
    install("echo ready; exec sleep 0.2");
    InhibitorLock lock(program());
    ASSERT_TRUE(lock.acquire());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lock.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lock.is_running());
    // The child was only looked at, not reaped: release still finds and collects it.
    EXPECT_TRUE(lock.child_pid());
    lock.release();
}

TEST_F(KeepAwakeInhibitor, TheScriptEndsWhenTheWatchedProgramIsGone) {
    // Run the inhibitor's own command with the pid of a stand-in program instead of ours.
    base::process::Command sleeper_command;
    sleeper_command.program = "sleep";
    sleeper_command.arguments = {"60"};
    base::process::SpawnedChild sleeper = base::process::spawn(sleeper_command).value();

    std::vector<std::string> arguments = keep_awake::inhibitor_arguments(sleeper.child.pid());
    base::process::Command script;
    // Entries 0 to 3 are the inhibitor's options, entry 4 is `sh`, and the entries from 5 on are
    // its arguments.
    script.program = arguments[4];
    script.arguments.assign(arguments.begin() + 5, arguments.end());
    script.standard_output = base::process::Stdio::pipe();
    base::process::SpawnedChild watcher = base::process::spawn(script).value();

    char buffer[16] = {};
    // "ready" and its newline make 6 bytes; the zeroed buffer ends the string for the comparison
    // below.
    ASSERT_EQ(::read(watcher.standard_output.get(), buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "ready\n");
    EXPECT_FALSE(watcher.child.wait_for(300ms).value())
        << "the script waits while the program runs";

    ASSERT_TRUE(sleeper.child.send_signal(SIGKILL));
    // The killed process has to be reaped as well: as a zombie it would keep its pid, and tail
    // would go on taking it for alive.
    ASSERT_TRUE(sleeper.child.wait());
    std::optional<base::process::ExitStatus> ended = watcher.child.wait_for(5000ms).value();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success());
}

// Collects keep-awake log lines and lets a test wait for one.
struct LogWatch {
    // Guards `lines`, which the log callback fills while a test may be waiting on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    // The line must match in full. Lines logged before the call count too, so a timeout of 0 ms
    // just asks whether the line is already there.
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
};

TEST_F(KeepAwakeInhibitor, WorkerHoldsTheInhibitorAndReleasesItAtExit) {
    // Shared with the callback, which keeps its own reference for as long as it is installed.
    auto watch = std::make_shared<LogWatch>();
    base::log::set_capture(
        [watch](base::log::Level, std::string_view target, std::string_view message) {
            if (target != "kesh_zarariza_desktop_lib::keep_awake")
                return;
            std::lock_guard lock(watch->mutex);
            watch->lines.emplace_back(message);
            watch->changed.notify_all();
        });

    install(run_command);
    InhibitorProgram inhibitor = program();
    std::shared_ptr<keep_awake::KeepAwake> handle = keep_awake::KeepAwake::start_with(
        m_directory / "data", [inhibitor] { return InhibitorLock(inhibitor); });
    handle->touch();
    ASSERT_TRUE(watch->wait_for("Zozivud keep-awake acquired for Agent activity", 10s));
    // The "acquired" line means the script has answered, so its pid file is complete by now.
    pid_t child = recorded_pid();
    EXPECT_EQ(live_members(child).size(), 2u);

    EXPECT_TRUE(handle->shutdown(1s));
    // No waiting here: the release has to be logged by the time `shutdown` returns.
    EXPECT_TRUE(watch->wait_for("Zozivud keep-awake released at exit", 0ms));
    EXPECT_TRUE(group_ends_within(child, 5s));
    base::log::set_capture(nullptr);
}

TEST_F(KeepAwakeInhibitor, WorkerWithoutAnInhibitorKeepsAnsweringAtOnce) {
    auto watch = std::make_shared<LogWatch>();
    base::log::set_capture(
        [watch](base::log::Level, std::string_view target, std::string_view message) {
            if (target != "kesh_zarariza_desktop_lib::keep_awake")
                return;
            std::lock_guard lock(watch->mutex);
            watch->lines.emplace_back(message);
            watch->changed.notify_all();
        });
    // `install` is not called in this test, so the search path leads to an empty folder and the
    // spawn fails.
    InhibitorProgram missing{"systemd-inhibit", m_bin.string()};
    std::shared_ptr<keep_awake::KeepAwake> handle = keep_awake::KeepAwake::start_with(
        std::nullopt, [missing] { return InhibitorLock(missing); });
    keep_awake::Activity activity = handle->begin_activity();
    EXPECT_TRUE(watch->wait_for(
        "Zozivud keep-awake unavailable (inhibitor_spawn_failed); attempt 1, retrying in 5s", 5s));
    // The next attempt is due only after 5 seconds, so finishing within 1 shows that shutdown does
    // not sit out the retry delay.
    EXPECT_TRUE(handle->shutdown(1s));
    base::log::set_capture(nullptr);
}

} // namespace
