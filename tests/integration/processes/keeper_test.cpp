// The keeper as the program uses it: what its children inherit, starts that stall, its own death
// and its end, its file replaced on disk, and a pidfd lost on the way back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
    int cpu = 0;
    while (!CPU_ISSET(cpu, &old_cpus))
        ++cpu;
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    CPU_SET(cpu, &one_cpu);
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
    Command command = shell("echo ready; exec sleep 600", ProcessGroup::NewSession);
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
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
