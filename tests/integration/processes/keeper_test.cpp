// The keeper as the program uses it: what its children inherit, starts that stall, its own death
// (what its guardian then ends, starts that race it, strangers that take a lost child's id) and
// its end, its file replaced on disk or turned bad, and a pidfd lost on the way back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/keeper.h"
#include "base/keeper_protocol.h"
#include "base/process_group.h"
#include "base/spawn.h"
#include "support/child_processes.h"
#include "support/proc_files.h"

namespace fs = std::filesystem;
using base::process::Command;
using base::process::ProcessGroup;
using base::process::Stdio;
using test_support::eventually;
using test_support::read_all;
using test_support::read_line;
using test_support::shell;
using test_support::TempDir;
using test_support::write_file;

namespace {

using namespace std::chrono_literals;

bool running(pid_t pid) {
    const auto status = base::process::process_status(pid);
    return status && status->state != 'Z';
}

std::string run_output(Command command, bool kept) {
    command.standard_output = Stdio::pipe();
    auto spawned = kept ? base::process::spawn_kept(command) : base::process::spawn(command);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    if (!spawned.ok())
        return "";
    std::string output = read_all(spawned->standard_output.get());
    EXPECT_TRUE(spawned->child.wait().ok());
    return output;
}

// Keepers started from `file` for the rest of the test, and the build's keeper again after it.
struct KeeperFileForTheTest {
    ~KeeperFileForTheTest() {
        base::process::stop_keeper();
        EXPECT_TRUE(base::process::start_keeper(KESH_KEEPER_FILE).ok());
    }
};

// Waits as long as a keeper's start may take (its greeting, and a try again after a failure).
template <class Condition> bool within_a_minute(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::vector<pid_t> read_pids(const fs::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// A shell line that leaves a process in a group of its own (in the shell's session) and prints
// its pid.
constexpr const char* member_in_its_own_group =
    "python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(600)' & echo $!; ";

// The first of the CPUs in `cpus`: its number, and a set of it alone.
struct OneCpu {
    int number = 0;
    cpu_set_t alone;
};
OneCpu first_cpu_of(const cpu_set_t& cpus) {
    OneCpu first;
    while (!CPU_ISSET(first.number, &cpus))
        ++first.number;
    CPU_ZERO(&first.alone);
    CPU_SET(first.number, &first.alone);
    return first;
}

pid_t current_keeper() {
    // Started anew by a start when the last one is gone.
    if (!base::process::keeper_pid())
        (void)run_output(shell("true"), true);
    return base::process::keeper_pid().value_or(-1);
}

} // namespace

TEST(Keeper, ChildrenGetWhatADirectChildWouldGet) {
    TempDir folder;
    fs::create_directories(folder.path() / "bin");
    write_file(folder.path() / "bin" / "kesh-only-here", "#!/bin/sh\necho found in PATH\n", 0755);

    // This process's state as it is now, changed from what it was when the keeper started.
    const mode_t old_umask = ::umask(027);
    rlimit old_files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_files), 0);
    rlimit files = old_files;
    files.rlim_cur = std::min<rlim_t>(old_files.rlim_max, 777);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    const fs::path old_folder = fs::current_path();
    fs::current_path(folder.path());

    // A program found only through the command's own PATH.
    Command tool;
    tool.program = "kesh-only-here";
    tool.environment = base::process::current_environment();
    base::process::set_variable(*tool.environment, "PATH",
                                (folder.path() / "bin").string() + ":/usr/bin:/bin");
    const std::string found = run_output(tool, true);

    Command probe = shell("umask; ulimit -n; pwd; cd sub 2>/dev/null || echo no sub");
    const std::string kept = run_output(probe, true);
    const std::string direct = run_output(probe, false);
    // A relative working folder resolves from ours.
    fs::create_directories(folder.path() / "sub");
    probe.working_directory = "sub";
    const std::string kept_in_sub = run_output(probe, true);

    fs::current_path(old_folder);
    ::setrlimit(RLIMIT_NOFILE, &old_files);
    ::umask(old_umask);

    EXPECT_EQ(found, "found in PATH\n");
    EXPECT_EQ(kept, direct);
    EXPECT_EQ(kept, "0027\n" + std::to_string(files.rlim_cur) + "\n" + folder.path().string() +
                        "\nno sub\n");
    EXPECT_EQ(kept_in_sub, "0027\n" + std::to_string(files.rlim_cur) + "\n" +
                               (folder.path() / "sub").string() + "\nno sub\n");

    // A name found nowhere fails as a direct start does.
    tool.program = "kesh-found-nowhere";
    const auto missing = base::process::spawn_kept(tool);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST(Keeper, ChildrenGetTheNiceValueCpusAndOomScoreOfNow) {
    (void)current_keeper(); // started before any of it changes
    // Nice value and CPUs are per thread (a direct child takes those of the thread that started
    // it); the OOM score adjustment is the process's.
    errno = 0;
    const int old_nice = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    cpu_set_t old_cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof old_cpus, &old_cpus), 0);
    const base::UniqueFd score_file(::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC));
    const std::string old_score = read_all(score_file.get());
    const auto [cpu, one_cpu] = first_cpu_of(old_cpus);
    const int nice = std::min(old_nice + 3, 19);
    const int score = std::min(std::stoi(old_score) + 100, 1000);
    const auto set_score = [](const std::string& text) {
        base::UniqueFd file(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
        return file &&
               ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };

    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, nice), 0);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one_cpu, &one_cpu), 0);
    ASSERT_TRUE(set_score(std::to_string(score)));
    const Command probe = shell("echo $(cut -d' ' -f19 /proc/self/stat) $(grep Cpus_allowed_list "
                                "/proc/self/status | cut -f2) $(cat /proc/self/oom_score_adj)");
    const std::string kept = run_output(probe, true);
    const std::string direct = run_output(probe, false);
    // Lowering them again needs privileges these tests run with; without, this thread and
    // process keep the changed values, which no other test depends on.
    (void)::setpriority(PRIO_PROCESS, 0, old_nice);
    (void)::sched_setaffinity(0, sizeof old_cpus, &old_cpus);
    (void)set_score(old_score);

    EXPECT_EQ(kept, direct);
    EXPECT_EQ(kept, std::to_string(nice) + " " + std::to_string(cpu) + " " + std::to_string(score) +
                        "\n");
}

TEST(Keeper, StartsAgainFromItsFileOnceReplacedOrRemovedOnDisk) {
    // Whatever happens below, later tests find the build's keeper running.
    struct Restore {
        ~Restore() {
            base::process::stop_keeper();
            EXPECT_TRUE(base::process::start_keeper(KESH_KEEPER_FILE).ok());
        }
    } restore;
    TempDir folder;
    const fs::path file = folder.path() / "keeper";
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"replaced",
         [&] {
             write_file(file.string() + ".new", "#!/bin/sh\nexit 0\n", 0755);
             fs::rename(file.string() + ".new", file);
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        fs::copy_file(KESH_KEEPER_FILE, file, fs::copy_options::overwrite_existing);
        base::process::stop_keeper();
        const auto started = base::process::start_keeper(file.string());
        ASSERT_TRUE(started.ok()) << started.error();
        const pid_t first = *base::process::keeper_pid();
        EXPECT_EQ(run_output(shell("echo first"), true), "first\n");

        change();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !base::process::keeper_pid(); }));
        // Started anew from the file opened at the start, not from what its path names now.
        EXPECT_EQ(run_output(shell("echo again"), true), "again\n");
        const pid_t second = base::process::keeper_pid().value_or(first);
        EXPECT_NE(second, first);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe"),
                  file.string() + " (deleted)");
    }

    // What is not a keeper is found out by its missing greeting, and ended.
    base::process::stop_keeper();
    const auto not_keeper = base::process::start_keeper("/bin/true");
    ASSERT_FALSE(not_keeper.ok());
    EXPECT_EQ(not_keeper.error(), "/bin/true: it ended without a greeting");
    const auto missing = base::process::start_keeper(file.string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), file.string() + ": No such file or directory (os error 2)");
}

TEST(Keeper, StalledStartHoldsUpNothingAndIsGivenUp) {
    // Opening a FIFO for reading waits for a writer: a start that stalls in the kernel, as one
    // whose working folder is on a mount that does not answer.
    TempDir folder;
    const fs::path fifo = folder.path() / "never-written";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Command stalled = shell("echo started");
    stalled.standard_input = Stdio::path(fifo.string(), O_RDONLY);
    stalled.group = ProcessGroup::NewSession;
    std::atomic<bool> give_up = false;
    auto start = std::async(std::launch::async, [&] {
        return base::process::spawn_kept(stalled, [&] { return give_up.load(); });
    });
    const pid_t keeper = current_keeper();
    ASSERT_TRUE(eventually([&] { return !base::process::child_processes(keeper).empty(); }));

    // Meanwhile other starts start and end, and their exits are told.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(run_output(shell("echo other"), true), "other\n");
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);

    give_up = true;
    ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
    const auto result = start.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().kind, base::ErrorKind::refused);
    EXPECT_EQ(result.error(), "the start was cancelled");
    // The stalled start was killed and reaped.
    EXPECT_TRUE(eventually([&] { return base::process::child_processes(keeper).empty(); }));
}

TEST(Keeper, GivenUpStartsThatCannotEndAreBounded) {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse here";
    // A file system whose folder "stalled" never answers, deaf to the kernel's interrupts too: a
    // process that enters it stays in the kernel after SIGKILL, until the server ends.
    TempDir folder;
    const fs::path mount = folder.path() / "mount";
    fs::create_directories(mount);
    Command serve;
    serve.program = "python3";
    serve.arguments = {KESH_SOURCE_DIR "/tests/e2e/support/stalled_mount.py", mount.string(),
                       (folder.path() / "callers").string(), "ignore-interrupts"};
    serve.standard_input = Stdio::null();
    serve.standard_output = Stdio::pipe();
    auto server = base::process::spawn(serve);
    ASSERT_TRUE(server.ok()) << server.error();
    // Ending it fails every lookup still waiting, which frees whatever it held.
    struct EndServer {
        base::process::Child& child;
        ~EndServer() {
            (void)child.send_signal(SIGTERM);
            (void)child.wait_for(10s);
        }
    } end_server{server->child};
    const std::string ready = read_line(server->standard_output.get());
    if (ready != "ready")
        GTEST_SKIP() << "the file system could not be mounted: " << ready;

    const int limit = base::process::keeper_protocol::stuck_start_limit;
    Command stalled = shell("echo entered");
    stalled.working_directory = (mount / "stalled").string();
    const pid_t keeper = current_keeper();
    std::atomic<bool> give_up = false;
    std::vector<std::future<base::Result<base::process::SpawnedChild>>> starts;
    for (int count = 0; count < limit; ++count)
        starts.push_back(std::async(std::launch::async, [&] {
            return base::process::spawn_kept(stalled, [&] { return give_up.load(); });
        }));
    // Given up on every path out, so that no start waits for ever.
    struct GiveUp {
        std::atomic<bool>& flag;
        ~GiveUp() { flag = true; }
    } give_up_at_the_end{give_up};
    // Each waits in the kernel: the first in the server's lookup, the others behind it (the
    // system lets one lookup of a name run at a time).
    ASSERT_TRUE(eventually([&] {
        const auto waiting = base::process::child_processes(keeper);
        // The server writes the record when it leaves its first caller waiting: until then
        // there is no file to measure.
        std::error_code no_record;
        const auto recorded = fs::file_size(folder.path() / "callers", no_record);
        return !no_record && recorded > 0 && static_cast<int>(waiting.size()) == limit &&
               std::all_of(waiting.begin(), waiting.end(), [](pid_t pid) {
                   const auto status = base::process::process_status(pid);
                   return status && (status->state == 'D' || status->state == 'S');
               });
    }));
    give_up = true;
    for (auto& start : starts) {
        const auto result = start.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "the cancelled start did not end");
    }

    // The keeper holds each one's descriptors for as long: new starts are refused, and say why.
    const auto refused = base::process::spawn_kept(shell("echo refused"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().kind, base::ErrorKind::refused);
    EXPECT_EQ(
        refused.error(),
        std::to_string(limit) +
            " earlier starts were given up but cannot end (they wait in the kernel, on a file "
            "system that does not answer); no new start until one of them ends");

    // Once they can end, starts start again.
    (void)server->child.send_signal(SIGTERM);
    (void)server->child.wait_for(10s);
    EXPECT_TRUE(eventually([&] {
        auto started = base::process::spawn_kept(shell("true"));
        return started.ok() && started->child.wait().ok();
    }));
}

TEST(Keeper, EndsEverythingBelowItWhenItsProgramLetsGo) {
    // Left behind by a command that has ended: one in a session of its own, one that ignores the
    // hang-up, one whose parent is gone.
    Command command = shell("setsid sleep 600 & echo $!; nohup sleep 601 >/dev/null 2>&1 & "
                            "echo $!; (sleep 602 & echo $!) ; exit 0",
                            ProcessGroup::NewSession);
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    std::vector<pid_t> left;
    for (int line = 0; line < 3; ++line)
        left.push_back(std::stoi(read_line(spawned->standard_output.get())));
    ASSERT_TRUE(spawned->child.wait().ok());
    for (const pid_t pid : left)
        EXPECT_TRUE(running(pid)) << pid;
    const pid_t keeper = *base::process::keeper_pid();

    base::process::stop_keeper();
    for (const pid_t pid : left)
        EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
    // Collected: no keeper is left a zombie of ours.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(keeper)));
    // Later starts start a new one.
    EXPECT_EQ(run_output(shell("echo again"), true), "again\n");
    EXPECT_NE(base::process::keeper_pid().value_or(keeper), keeper);
}

TEST(Keeper, KilledKeeperIsReplacedAndWhatItHeldEnds) {
    // With a process in a group of its own in the command's session.
    Command command = shell(std::string(member_in_its_own_group) + "echo ready; exec sleep 600",
                            ProcessGroup::NewSession);
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    const pid_t member = std::stoi(read_line(spawned->standard_output.get()));
    ASSERT_EQ(read_line(spawned->standard_output.get()), "ready");
    const pid_t sleeper = spawned->child.pid();
    const pid_t keeper = current_keeper();

    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    const auto waited = spawned->child.wait_for(10s);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "the process keeper is gone");
    // Its pid is no longer ours to signal by number, and the program it named was ended.
    EXPECT_EQ(spawned->child.id(), std::nullopt);
    EXPECT_TRUE(spawned->child.ended_without_keeper());
    EXPECT_TRUE(eventually([&] { return !running(sleeper); }));
    EXPECT_TRUE(eventually([&] { return !running(member); }));
    // The dead keeper was collected, and the next start has a new one.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(keeper)); }));
    EXPECT_EQ(run_output(shell("echo later"), true), "later\n");
    EXPECT_NE(base::process::keeper_pid().value_or(keeper), keeper);
}

TEST(Keeper, StartWhosePidfdCannotBeReceivedEndsItsChild) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own while it checks code";
#endif
    // Every descriptor number below the limit taken but the two the start needs (its exit
    // notifier and our working folder): the answer's pidfd finds no room here.
    std::vector<base::UniqueFd> filler;
    for (;;) {
        base::UniqueFd next(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(next);
        const int number = next.get();
        filler.push_back(std::move(next));
        if (number >= 200)
            break;
    }
    const int highest = filler.back().get();
    filler.pop_back();
    filler.pop_back();
    rlimit old_files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_files), 0);
    rlimit files = old_files;
    files.rlim_cur = static_cast<rlim_t>(highest) + 1;
    const pid_t keeper = current_keeper();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    Command command = shell("exec sleep 600", ProcessGroup::NewSession);
    command.standard_input = Stdio::null();
    command.standard_output = Stdio::null();
    command.standard_error = Stdio::null();
    const auto result = base::process::spawn_kept(command);

    ::setrlimit(RLIMIT_NOFILE, &old_files);
    filler.clear();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the started program could not be kept (it was ended): Too many open "
                              "files (os error 24)");
    // The program that started was ended and reaped by the keeper: nothing is left that
    // nobody here could stop.
    EXPECT_TRUE(eventually([&] { return base::process::child_processes(keeper).empty(); }));
    EXPECT_EQ(run_output(shell("echo fine"), true), "fine\n");
}

TEST(Keeper, ChildListMatchesTheScanOfEveryProcess) {
    std::vector<base::process::SpawnedChild> children;
    for (int count = 0; count < 3; ++count) {
        auto spawned = base::process::spawn(shell("exec sleep 30"));
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        children.push_back(std::move(*spawned));
    }
    const auto listed = base::process::child_processes(::getpid());
    const auto scanned = base::process::child_processes_by_scan(::getpid());
    const std::set<pid_t> from_list(listed.begin(), listed.end());
    EXPECT_EQ(from_list, std::set<pid_t>(scanned.begin(), scanned.end()));
    for (const auto& child : children)
        EXPECT_TRUE(from_list.contains(child.child.pid()));
    for (auto& child : children) {
        (void)child.child.send_signal(SIGKILL);
        (void)child.child.wait();
    }
}

TEST(Keeper, FilesThatDoNotGreetWholeInTimeAreEndedWithTheirGroup) {
    KeeperFileForTheTest restore;
    TempDir folder;
    namespace protocol = base::process::keeper_protocol;
    const auto record_file = [&](const char* name, protocol::Answer kind, std::int32_t version) {
        const protocol::Record record{static_cast<std::int32_t>(kind), 0, 0, version, 0, 0};
        std::ofstream(folder.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(&record), sizeof record);
    };
    record_file("greeting", protocol::Answer::greeting, protocol::protocol_version);
    record_file("other-kind", protocol::Answer::started, protocol::protocol_version);
    record_file("other-protocol", protocol::Answer::greeting, protocol::protocol_version - 1);
    const std::string late = "it did not greet within 5 s";
    const std::string other = "it answered something other than this program's keeper greeting";
    const struct {
        const char* name;
        std::string then; // what the file does on its socket (descriptor 3)
        std::string error;
    } cases[] = {
        {"one byte, then waits", "printf x >&3; exec sleep 600", late},
        {"a short record, then waits", "head -c 20 greeting >&3; exec sleep 600", late},
        {"another record kind", "cat other-kind >&3; exec sleep 600", other},
        {"another protocol", "cat other-protocol >&3; exec sleep 600", other},
        {"exits at once", "exit 0", "it ended without a greeting"},
    };
    const fs::path file = folder.path() / "not-a-keeper";
    for (const auto& standin : cases) {
        SCOPED_TRACE(standin.name);
        fs::remove(folder.path() / "pids");
        // It records itself and a child it leaves in its group.
        write_file(file,
                   "#!/bin/sh\ncd " + folder.path().string() +
                       "\necho $$ > pids\nsleep 600 3>&- &\necho $! >> pids\n" + standin.then +
                       "\n",
                   0755);
        base::process::stop_keeper();
        const auto started = base::process::start_keeper(file.string());
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), file.string() + ": " + standin.error);
        const auto pids = read_pids(folder.path() / "pids");
        ASSERT_EQ(pids.size(), 2u);
        // Killed and collected here; what it started in its group was killed with it.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[0])));
        EXPECT_TRUE(eventually([&] { return !running(pids[1]); }));
        // Meanwhile commands start directly.
        EXPECT_EQ(run_output(shell("echo $PPID"), true), std::to_string(::getpid()) + "\n");
    }
}

TEST(Keeper, KeeperLateTheFirstTimeIsTriedAgainAndThenKeepsTheStarts) {
    KeeperFileForTheTest restore;
    TempDir folder;
    const fs::path file = folder.path() / "keeper-late-once";
    // Late the first time only, as on a machine busy at log-in.
    write_file(file,
               "#!/bin/sh\nif [ ! -e " + (folder.path() / "ran").string() + " ]; then : > " +
                   (folder.path() / "ran").string() + "; exec sleep 600; fi\nexec " +
                   KESH_KEEPER_FILE + "\n",
               0755);
    base::process::stop_keeper();
    const auto started = base::process::start_keeper(file.string());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), file.string() + ": it did not greet within 5 s");
    EXPECT_EQ(run_output(shell("echo $PPID"), true), std::to_string(::getpid()) + "\n");

    // A later start tries again, and from then on starts run under the keeper.
    std::string parent;
    EXPECT_TRUE(within_a_minute([&] {
        parent = run_output(shell("echo $PPID"), true);
        const auto keeper = base::process::keeper_pid();
        return keeper && parent == std::to_string(*keeper) + "\n";
    })) << parent;
}

TEST(Keeper, StartGivenUpBeforeItIsSentNeverRuns) {
    TempDir folder;
    KeeperFileForTheTest restore;
    const fs::path file = folder.path() / "keeper-slow-again";
    const fs::path count = folder.path() / "count";
    const fs::path go = folder.path() / "go";
    // Greets at once the first time; the keeper started in its place waits for "go".
    write_file(file,
               "#!/bin/sh\nn=$(cat " + count.string() +
                   " 2>/dev/null || echo 0)\necho $((n+1)) > " + count.string() +
                   "\nif [ \"$n\" -ge 1 ]; then while [ ! -e " + go.string() +
                   " ]; do sleep 0.05; done; fi\nexec " + KESH_KEEPER_FILE + "\n",
               0755);
    base::process::stop_keeper();
    ASSERT_TRUE(base::process::start_keeper(file.string()).ok());

    const fs::path before = folder.path() / "given-up-before-it-was-sent";
    const auto refused =
        base::process::spawn_kept(shell("touch " + before.string()), [] { return true; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the start was cancelled");

    // Given up while the keeper that replaces a dead one has not greeted yet.
    const pid_t first = *base::process::keeper_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !base::process::keeper_pid(); }));
    const fs::path during = folder.path() / "given-up-while-the-keeper-restarted";
    std::atomic<bool> give_up = false;
    auto start = std::async(std::launch::async, [&] {
        return base::process::spawn_kept(shell("touch " + during.string()),
                                         [&] { return give_up.load(); });
    });
    ASSERT_TRUE(eventually([&] { return read_pids(count) == std::vector<pid_t>{2}; }));
    give_up = true;
    ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
    const auto given_up = start.get();
    ASSERT_FALSE(given_up.ok());
    EXPECT_EQ(given_up.error(), "the start was cancelled");

    write_file(go, "", 0644);
    EXPECT_TRUE(within_a_minute([] { return base::process::keeper_pid().has_value(); }));
    EXPECT_EQ(run_output(shell("echo later"), true), "later\n");
    EXPECT_FALSE(fs::exists(before));
    EXPECT_FALSE(fs::exists(during));
}

TEST(Keeper, FileThatTurnsBadAfterAKeeperGreetedIsTriedAgain) {
    KeeperFileForTheTest restore;
    TempDir folder;
    namespace protocol = base::process::keeper_protocol;
    const protocol::Record other{static_cast<std::int32_t>(protocol::Answer::greeting),
                                 0,
                                 1,
                                 protocol::protocol_version - 1,
                                 0,
                                 0};
    std::ofstream(folder.path() / "other-protocol", std::ios::binary)
        .write(reinterpret_cast<const char*>(&other), sizeof other);
    const fs::path file = folder.path() / "keeper-of-another-build-once";
    const fs::path count = folder.path() / "count";
    // The second keeper started from it is another build's, as while an update overwrites it.
    write_file(file,
               "#!/bin/sh\nn=$(cat " + count.string() +
                   " 2>/dev/null || echo 0)\necho $((n+1)) > " + count.string() +
                   "\nif [ \"$n\" -eq 1 ]; then cat " +
                   (folder.path() / "other-protocol").string() + " >&3; exec sleep 600; fi\nexec " +
                   KESH_KEEPER_FILE + "\n",
               0755);
    base::process::stop_keeper();
    ASSERT_TRUE(base::process::start_keeper(file.string()).ok());
    const pid_t first = *base::process::keeper_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !base::process::keeper_pid(); }));

    // No command starts without a keeper, and the start says why.
    const auto refused = base::process::spawn_kept(shell("echo directly"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the process keeper could not be started again: it answered "
                               "something other than this program's keeper greeting");
    // The file is tried again after the back-off, and starts run under a keeper from it again.
    EXPECT_TRUE(within_a_minute([&] { return base::process::spawn_kept(shell("true")).ok(); }));
    const std::string parent = run_output(shell("echo $PPID"), true);
    EXPECT_EQ(parent, std::to_string(base::process::keeper_pid().value_or(-1)) + "\n");
    EXPECT_EQ(read_pids(count), std::vector<pid_t>{3});
}

namespace {

// A process that a command leaves and that a test watches through a pidfd: readable once it has
// ended, and never a stranger however late the test looks. Killed at the end of the test should
// it still run.
class Watched {
public:
    explicit Watched(pid_t pid)
        : m_pid(pid), m_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Watched(Watched&&) = default;
    ~Watched() {
        if (m_pidfd)
            (void)::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }
    bool opened() const { return static_cast<bool>(m_pidfd); }
    bool ended() const {
        pollfd entry{m_pidfd.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

private:
    pid_t m_pid;
    base::UniqueFd m_pidfd;
};

// A command that kills its keeper, as `kill -9 $PPID` in a command does, once its start was
// answered (before that, the start itself would be lost with the keeper).
base::Result<base::process::SpawnedChild> kill_keeper_from_a_command() {
    Command command = shell("read go; kill -9 $PPID; exec sleep 600");
    command.standard_input = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    if (spawned.ok())
        (void)!::write(spawned->standard_input.get(), "go\n", 3);
    return spawned;
}

// What a command leaves behind, and the command itself while it runs.
struct Leftovers {
    std::optional<base::process::SpawnedChild> command;
    std::vector<Watched> processes;
};

} // namespace

TEST(Keeper, WhatAKeeperHeldEndsWithItHoweverItEnds) {
    enum class Then { runs_on, ended_and_collected, ended_not_collected };
    // Each prints the pid of every process it leaves, and of itself while it goes on running.
    const struct {
        const char* name;
        std::string script;
        ProcessGroup group;
        std::size_t lines;
        Then command;
    } cases[] = {
        {"a background child of a command that ended, its status collected",
         "nohup sh -c 'echo $$; exec sleep 600' 2>/dev/null & exit 0", ProcessGroup::NewGroup, 1,
         Then::ended_and_collected},
        {"a background child of a command that ended, its status not collected yet",
         "nohup sh -c 'echo $$; exec sleep 600' 2>/dev/null & exit 0", ProcessGroup::NewGroup, 1,
         Then::ended_not_collected},
        {"a child of a running command, in a group of its own",
         "python3 -c 'import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); "
         "time.sleep(600)' & echo $$; exec sleep 600",
         ProcessGroup::NewSession, 2, Then::runs_on},
        {"a setsid grandchild of a running command",
         "(setsid sh -c 'echo $$; exec sleep 600' &); echo $$; exec sleep 600",
         ProcessGroup::NewSession, 2, Then::runs_on},
        {"a daemon's double fork",
         "python3 -c 'import os, time\nif os.fork(): os._exit(0)\nos.setsid()\nif os.fork(): "
         "os._exit(0)\nprint(os.getpid(), flush=True)\ntime.sleep(600)'; exit 0",
         ProcessGroup::NewGroup, 1, Then::ended_not_collected},
    };
    const auto leave = [&](auto& kase) {
        Leftovers left;
        Command command = shell(kase.script, kase.group);
        command.standard_output = Stdio::pipe();
        auto spawned = base::process::spawn_kept(command);
        EXPECT_TRUE(spawned.ok()) << spawned.error();
        if (!spawned.ok())
            return left;
        for (std::size_t line = 0; line < kase.lines; ++line) {
            const std::string pid = read_line(spawned->standard_output.get());
            EXPECT_FALSE(pid.empty());
            if (pid.empty())
                break;
            left.processes.emplace_back(std::stoi(pid));
            EXPECT_TRUE(left.processes.back().opened()) << pid;
        }
        if (kase.command == Then::ended_and_collected) {
            EXPECT_TRUE(spawned->child.wait().ok());
        }
        if (kase.command == Then::ended_not_collected) {
            // Its exit was told: the keeper keeps it a zombie until the status is collected.
            pollfd told{spawned->child.pidfd(), POLLIN, 0};
            EXPECT_TRUE(eventually([&] { return ::poll(&told, 1, 0) > 0; }));
        }
        left.command = std::move(*spawned);
        return left;
    };
    const std::vector<std::pair<std::string, std::function<void()>>> endings{
        {"killed by a later command's kill -9 $PPID",
         [] {
             auto killer = kill_keeper_from_a_command();
             ASSERT_TRUE(killer.ok()) << killer.error();
             EXPECT_FALSE(killer->child.wait_for(60s).ok());
         }},
        {"its program lets go", [] { base::process::stop_keeper(); }},
    };
    for (const auto& [ending, end] : endings) {
        SCOPED_TRACE(ending);
        (void)current_keeper();
        std::vector<Leftovers> all;
        for (const auto& kase : cases) {
            SCOPED_TRACE(kase.name);
            all.push_back(leave(kase));
            for (const auto& process : all.back().processes)
                EXPECT_FALSE(process.ended()) << process.pid();
        }
        end();
        for (std::size_t index = 0; index < all.size(); ++index) {
            SCOPED_TRACE(cases[index].name);
            for (const auto& process : all[index].processes)
                EXPECT_TRUE(within_a_minute([&] { return process.ended(); })) << process.pid();
            auto& command = all[index].command;
            if (!command)
                continue;
            if (cases[index].command == Then::runs_on) {
                // Lost with its keeper: told as gone, and everything it held confirmed ended.
                EXPECT_FALSE(command->child.wait_for(60s).ok());
                EXPECT_TRUE(command->child.ended_without_keeper());
            } else {
                const auto status = command->child.wait_for(60s);
                ASSERT_TRUE(status.ok()) << status.error();
                ASSERT_TRUE(status->has_value());
                EXPECT_EQ((*status)->code(), 0);
            }
        }
    }
    // Later starts have a keeper again.
    EXPECT_EQ(run_output(shell("echo later"), true), "later\n");
}

TEST(Keeper, StartsRacingTheKeepersDeathGoToTheNextKeeper) {
    std::atomic<bool> done = false;
    std::atomic<int> started = 0;
    std::mutex mutex;
    std::map<std::string, int> failures;
    std::vector<std::thread> starters;
    for (int thread = 0; thread < 4; ++thread)
        starters.emplace_back([&] {
            // Long enough that the keeper may die while it still reads the start.
            Command command = shell("exit 0");
            command.arguments.push_back("sh");
            for (int argument = 0; argument < 8; ++argument)
                command.arguments.push_back(std::string(100'000, 'x'));
            command.standard_input = Stdio::null();
            command.standard_output = Stdio::null();
            command.standard_error = Stdio::null();
            while (!done) {
                auto spawned = base::process::spawn_kept(command);
                if (spawned.ok()) {
                    (void)spawned->child.wait_for(60s);
                    ++started;
                    continue;
                }
                std::lock_guard lock(mutex);
                ++failures[spawned.error()];
            }
        });
    // Several keepers killed while starts keep coming, each once some starts went through it.
    for (int kill = 0; kill < 12; ++kill) {
        const int before = started;
        EXPECT_TRUE(within_a_minute([&] { return started >= before + 10; }));
        const pid_t keeper = current_keeper();
        ASSERT_GT(keeper, 0);
        (void)::kill(keeper, SIGKILL);
    }
    done = true;
    for (auto& thread : starters)
        thread.join();
    // Only a start that the keeper had read may fail with it (it may have run); none that never
    // reached it.
    for (const auto& [error, count] : failures)
        EXPECT_EQ(error, "the process keeper is gone") << count << " times";
    EXPECT_EQ(run_output(shell("echo later"), true), "later\n");
}

TEST(Keeper, StartThatReachedTheKeeperIsNeverStartedTwice) {
    // A command that kills its keeper at once: with the keeper and the command on one CPU, mostly
    // before the keeper could answer its start. The start had been read, so it fails (or its child
    // is lost) and is never sent again.
    cpu_set_t old_cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof old_cpus, &old_cpus), 0);
    const auto [cpu, one_cpu] = first_cpu_of(old_cpus);
    TempDir folder;
    for (int round = 0; round < 5; ++round) {
        const fs::path ran = folder.path() / ("ran-" + std::to_string(round));
        ASSERT_EQ(::sched_setaffinity(current_keeper(), sizeof one_cpu, &one_cpu), 0);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one_cpu, &one_cpu), 0);
        auto spawned =
            base::process::spawn_kept(shell("echo ran >> " + ran.string() + "; kill -9 $PPID"));
        ASSERT_EQ(::sched_setaffinity(0, sizeof old_cpus, &old_cpus), 0);
        if (spawned.ok())
            EXPECT_FALSE(spawned->child.wait_for(60s).ok());
        else
            EXPECT_EQ(spawned.error(), "the process keeper is gone");
        std::ifstream in(ran);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "ran\n");
    }
}

// Set in the copy of the test binary that runs in a user and pid namespace of its own.
constexpr const char* in_namespace_variable = "KESH_TEST_IN_PID_NAMESPACE";

TEST(Keeper, LostChildsIdThatAStrangerTookIsNeverSignalled) {
    if (!std::getenv(in_namespace_variable)) {
        // Only in a pid namespace of our own can the test give a stranger a chosen pid.
        const auto self = fs::read_symlink("/proc/self/exe").string();
        Command command;
        command.program = "unshare";
        command.arguments = {"--user",
                             "--map-root-user",
                             "--pid",
                             "--fork",
                             "--mount-proc",
                             self,
                             "--gtest_filter=Keeper.LostChildsIdThatAStrangerTookIsNeverSignalled"};
        auto environment = base::process::current_environment();
        base::process::set_variable(environment, in_namespace_variable, "1");
        command.environment = environment;
        command.standard_error = Stdio::pipe();
        command.standard_output = Stdio::pipe();
        auto spawned = base::process::spawn(command);
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        auto error_text =
            std::async(std::launch::async, [&] { return read_all(spawned->standard_error.get()); });
        const std::string output = read_all(spawned->standard_output.get());
        const auto status = spawned->child.wait();
        const std::string errors = error_text.get();
        ASSERT_TRUE(status.ok());
        if (errors.find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "this machine allows no user and pid namespace here: " << errors;
        EXPECT_EQ(status->code(), 0) << output << errors;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output << errors;
        return;
    }

    enum class Leader { alive, ended, reaped };
    for (const auto group : {ProcessGroup::NewSession, ProcessGroup::NewGroup})
        for (const auto leader : {Leader::alive, Leader::ended, Leader::reaped}) {
            SCOPED_TRACE(std::string(group == ProcessGroup::NewSession ? "session" : "group") +
                         ", the stranger's leader " +
                         (leader == Leader::alive   ? "alive"
                          : leader == Leader::ended ? "ended"
                                                    : "reaped"));
            // A command that leads a session or group of its own, lost with its keeper.
            auto lost = base::process::spawn_kept(shell("exec sleep 600", group));
            ASSERT_TRUE(lost.ok()) << lost.error();
            const pid_t id = lost->child.pid();
            auto killer = kill_keeper_from_a_command();
            ASSERT_TRUE(killer.ok()) << killer.error();
            ASSERT_FALSE(lost->child.wait_for(60s).ok());
            ASSERT_TRUE(
                within_a_minute([&] { return !fs::exists("/proc/" + std::to_string(id)); }));

            // A stranger takes the id: it leads a session or group of that id with a member in
            // it, and ends (collected, or not yet) or goes on.
            {
                std::ofstream last("/proc/sys/kernel/ns_last_pid");
                last << id - 1;
            }
            Command strange = shell(std::string("sleep 600 & echo $!; ") +
                                        (leader == Leader::alive ? "exec sleep 600" : "exit 0"),
                                    group);
            strange.standard_output = Stdio::pipe();
            auto stranger = base::process::spawn(strange);
            ASSERT_TRUE(stranger.ok()) << stranger.error();
            ASSERT_EQ(stranger->child.pid(), id);
            const Watched member(std::stoi(read_line(stranger->standard_output.get())));
            const Watched stranger_leader(id);
            if (leader == Leader::ended) {
                ASSERT_TRUE(within_a_minute([&] { return stranger_leader.ended(); }));
            }
            if (leader == Leader::reaped) {
                ASSERT_TRUE(stranger->child.wait().ok());
            }

            // Whatever our side does with the lost child, and with another keeper's loss and
            // end, reaches neither the member nor the leader.
            EXPECT_EQ(lost->child.id(), std::nullopt);
            EXPECT_FALSE(lost->child.try_wait().ok());
            EXPECT_TRUE(lost->child.ended_without_keeper());
            (void)lost->child.send_signal(SIGKILL);
            auto lost_again = base::process::spawn_kept(shell("exec sleep 600", group));
            ASSERT_TRUE(lost_again.ok()) << lost_again.error();
            ASSERT_EQ(::kill(current_keeper(), SIGKILL), 0);
            ASSERT_FALSE(lost_again->child.wait_for(60s).ok());
            (void)current_keeper();
            base::process::stop_keeper();
            EXPECT_FALSE(member.ended());
            if (leader == Leader::alive) {
                EXPECT_FALSE(stranger_leader.ended());
            }
            (void)killer->child.wait_for(60s);
        }
}
