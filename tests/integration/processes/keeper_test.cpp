// The keeper as the program uses it: what its children inherit, starts that stall, its own death
// and its end, and a pidfd lost on the way back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/keeper.h"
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
