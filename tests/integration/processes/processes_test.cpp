/*
 * Runs real child processes to check how the user's shell is chosen, how a command line is built
 * for it, and how a process group is probed, stopped and reaped. Most process tests start a script
 * as leader of a new session, so one number is its pid, its group id and its session id. They then
 * wait for a sign that the wanted state is reached (a line of output, a readable pidfd or an entry
 * in /proc) before acting on the group. The cancel tests each use a fresh gate and expect it to be
 * blocked only when the group's end could not be confirmed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/keeper.h"
#include "base/spawn.h"
#include "processes/process_groups.h"
#include "processes/user_shell.h"
#include "support/child_processes.h"
#include "support/proc_files.h"

namespace fs = std::filesystem;
using base::process::Command;
using base::process::ExitStatus;
using base::process::ProcessGroup;
using base::process::Stdio;
using processes::GroupProbe;
using test_support::eventually;
using test_support::read_all;
using test_support::read_line;
using test_support::read_text;
using test_support::run;
using test_support::shell;
using test_support::stat_fields;
using test_support::TempDir;
using test_support::write_file;
using test_support::zombies_below;

// ---------------------------------------------------------------------------------------------
// The user's shell

TEST(UserShell, ResolvesFromShellThenTheFixedCandidates) {
    TempDir dir;
    const std::string executable = dir.path() / "exec-shell";
    const std::string group_only = dir.path() / "group-exec-shell";
    const std::string not_executable = dir.path() / "plain-file";
    const std::string directory = dir.path() / "directory";
    const std::string link = dir.path() / "link-to-shell";
    const std::string dangling = dir.path() / "dangling";
    write_file(executable, "#!/bin/sh\n", 0755);
    // Mode 0610 has an execute bit for the group but none for the owner. The table below still
    // expects this file to be chosen, so a single execute bit of any class is enough.
    write_file(group_only, "#!/bin/sh\n", 0610);
    write_file(not_executable, "#!/bin/sh\n", 0644);
    // With mode 0755 the directory carries execute bits, so only the demand for a regular file can
    // turn it down.
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0755);
    fs::create_symlink(executable, link);
    fs::create_symlink(dir.path() / "missing", dangling);

    const auto real = processes::is_executable_regular_file;
    // Whatever this machine yields with no variable set is the expected fallback, so the table
    // holds wherever the system keeps its shells.
    const std::string fallback = processes::resolve_user_shell(std::nullopt, real);
    struct Case {
        const char* name;
        std::optional<std::string> shell_variable;
        std::string expected;
    } cases[] = {
        {"executable file", executable, executable},
        {"execute bit for the group only", group_only, group_only},
        {"symbolic link to an executable", link, link},
        {"file without execute bits", not_executable, fallback},
        {"directory", directory, fallback},
        {"dangling link", dangling, fallback},
        {"missing path", (dir.path() / "missing").string(), fallback},
        {"empty", std::string(), fallback},
        {"unset", std::nullopt, fallback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processes::resolve_user_shell(c.shell_variable, real), c.expected) << c.name;

    // The fixed candidates, in order, then the bare name.
    auto only = [](std::set<std::string> accepted) {
        // The set is captured by copy because the returned predicate outlives the parameter. It
        // stands in for the file system check, which makes the cases below independent of the
        // installed shells.
        return [accepted](const std::string& path) { return accepted.count(path) > 0; };
    };
    // Together these two cases put /usr/bin/sh and /bin/bash ahead of /usr/bin/bash; they don't
    // settle the order between the first two.
    EXPECT_EQ(processes::resolve_user_shell(std::nullopt, only({"/usr/bin/bash", "/usr/bin/sh"})),
              "/usr/bin/sh");
    EXPECT_EQ(processes::resolve_user_shell(std::nullopt, only({"/usr/bin/bash", "/bin/bash"})),
              "/bin/bash");
    // The predicate refuses every path, so the bare name is returned without having to pass it.
    EXPECT_EQ(processes::resolve_user_shell("/opt/zsh", only({})), "sh");
    // A value that is not UTF-8 is no candidate, even where the file would pass.
    EXPECT_EQ(processes::resolve_user_shell("/opt/\xFFsh", only({"/opt/\xFFsh", "/bin/sh"})),
              "/bin/sh");
}

TEST(UserShell, CommandsRunAsShellDashLcTextInANewSession) {
    TempDir dir;
    const std::string fake = dir.path() / "fake-shell";
    // Prints its argv, then its own pid, process group and session.
    write_file(fake,
               "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"\n"
               "read -r line < /proc/$$/stat; echo \"$line\"\n",
               0755);
    // The command text must arrive as one argument, with its space and quotes untouched. The
    // script's printf repeats its format for each argument, so the output starts with the script's
    // path, then "|-lc|echo 'hi there'|".
    auto command = processes::build_command({fake, "-lc"}, "echo 'hi there'");
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // Reading up to end of file comes before the wait, so the child can't get stuck on a full pipe
    // while this side waits for its exit.
    const std::string output = read_all(spawned->standard_output.get());
    ASSERT_TRUE(spawned->child.wait().ok());

    const std::string argv_part = fake + "|-lc|echo 'hi there'|";
    ASSERT_EQ(output.substr(0, argv_part.size()), argv_part);
    const std::string pid = std::to_string(spawned->child.pid());
    const std::string stat_line = output.substr(argv_part.size());
    // The trailing space makes the match exact: pid 41 must not pass for a line that starts with
    // 417.
    EXPECT_EQ(stat_line.substr(0, pid.size() + 1), pid + " ");
    const auto fields = stat_fields(stat_line);
    // The fields count from the process state, which follows the pid and the name in the stat
    // line: 0 is the state, 1 the parent, 2 the process group, 3 the session.
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[2], pid) << "process group";
    EXPECT_EQ(fields[3], pid) << "session";

    const auto config = processes::get_shell_config();
    EXPECT_EQ(config.command_flag, "-lc");
    EXPECT_EQ(processes::get_shell_config().shell, config.shell);
    // getenv returns null when SHELL is unset, and a std::string can't be built from null, so that
    // case is passed on as nullopt.
    const char* shell_variable = std::getenv("SHELL");
    EXPECT_EQ(config.shell,
              processes::resolve_user_shell(
                  shell_variable ? std::optional<std::string>(shell_variable) : std::nullopt,
                  processes::is_executable_regular_file));
}

// ---------------------------------------------------------------------------------------------
// Process groups

TEST(ProcessGroup, ProbeAnswers) {
    // exec turns the shell into the sleep itself, so the group has a single member and killing
    // that one empties it.
    auto spawned = base::process::spawn(shell("exec sleep 100", ProcessGroup::NewSession));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& child = spawned->child;
    const pid_t group = child.pid();
    EXPECT_EQ(processes::process_group_probe(group), GroupProbe::Alive);

    // Only root can switch to another user to probe from, so other users skip this part.
    if (::geteuid() == 0) {
        // Someone else's group answers EPERM.
        const pid_t prober = ::fork();
        ASSERT_GE(prober, 0);
        if (prober == 0) {
            const gid_t nobody = 65534;
            // Groups and gid are dropped before the uid, because once the uid is no longer root
            // the process may not change them. The forked child leaves through _exit, so it runs
            // none of the test program's exit handlers, and its exit status carries the probe's
            // answer back.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(100);
            ::_exit(static_cast<int>(processes::process_group_probe(group)));
        }
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(prober), &info, WEXITED), 0);
        EXPECT_EQ(info.si_status, static_cast<int>(GroupProbe::PermissionDenied));
    }

    ASSERT_TRUE(child.send_signal(SIGKILL).ok());
    // The wait has to come before the last probe: a killed but unreaped leader would still make
    // its group answer as alive.
    ASSERT_TRUE(child.wait().ok());
    EXPECT_EQ(processes::process_group_probe(group), GroupProbe::Gone);
}

TEST(ProcessGroup, GroupThatEndsOnTerminateNeedsNoKill) {
    auto command = shell("sleep 100 & sleep 100 & echo ready; wait", ProcessGroup::NewSession);
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // "ready" is printed after both sleeps are started, so the group is complete when the cancel
    // begins.
    ASSERT_EQ(read_line(spawned->standard_output.get()), "ready");

    update::UpdateGate gate;
    const auto outcome =
        processes::cancel_process_tree_observed(spawned->child.pid(), &spawned->child, gate);
    EXPECT_TRUE(outcome.confirmed());
    EXPECT_FALSE(outcome.kill_sent);
    EXPECT_FALSE(gate.state().blocked);
    // The test itself never waits for the child, so this status was collected during the cancel.
    EXPECT_EQ(spawned->child.status(), ExitStatus::signaled(SIGTERM));
}

TEST(ProcessGroup, GroupIgnoringTerminateIsGoneOnlyAfterKill) {
    auto command =
        shell("trap '' TERM; sleep 100 & sleep 100 & echo ready; wait", ProcessGroup::NewSession);
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // The trap is set before the sleeps start, and an ignored signal stays ignored across fork and
    // exec. So once "ready" arrives, the shell and both sleeps disregard SIGTERM.
    ASSERT_EQ(read_line(spawned->standard_output.get()), "ready");

    update::UpdateGate gate;
    const auto outcome =
        processes::cancel_process_tree_observed(spawned->child.pid(), &spawned->child, gate);
    EXPECT_TRUE(outcome.confirmed());
    EXPECT_TRUE(outcome.kill_sent);
    EXPECT_FALSE(gate.state().blocked);
    EXPECT_EQ(spawned->child.status(), ExitStatus::signaled(SIGKILL));
    // Every member is gone, so nothing holds the output open any more.
    EXPECT_EQ(read_all(spawned->standard_output.get()), "");
}

TEST(ProcessGroup, ExitedButUnreapedLeaderIsConfirmedGone) {
    auto spawned = base::process::spawn_kept(shell("exit 0", ProcessGroup::NewSession));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& child = spawned->child;
    // A pidfd turns readable when the process exits, which shows the exit without collecting the
    // status.
    pollfd entry{child.pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1); // exited, not reaped
    // The unreaped leader alone keeps its group answering.
    EXPECT_EQ(processes::process_group_probe(child.pid()), GroupProbe::Alive);

    update::UpdateGate gate;
    const auto outcome = processes::cancel_process_tree_observed(child.pid(), &child, gate);
    EXPECT_TRUE(outcome.confirmed());
    EXPECT_FALSE(outcome.kill_sent);
    EXPECT_FALSE(gate.state().blocked);
    // The leader's own exit code survives the cancel: it had ended before any signal could reach
    // it.
    EXPECT_EQ(child.status(), ExitStatus::exited(0));
}

TEST(ProcessGroup, GroupThatOutlivesKillIsNotConfirmedAndBlocksUpdates) {
    if (::access("/usr/bin/setsid", X_OK) != 0)
        GTEST_SKIP() << "needs setsid(1)";
    // A group made of one zombie whose parent never reaps it: no signal can end it.
    auto spawned = base::process::spawn_kept(
        shell("/usr/bin/setsid /bin/sh -c 'exit 0' & exec sleep 100", ProcessGroup::NewSession));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    const pid_t parent = spawned->child.pid();
    pid_t zombie = 0;
    // Three things must hold at once: the child is a zombie, its session id equals its own pid, so
    // setsid took effect, and the parent's name is already "sleep". Until that exec the parent is
    // still a shell, which could reap the child.
    const bool ready = eventually([&] {
        std::istringstream children(read_text("/proc/" + std::to_string(parent) + "/task/" +
                                              std::to_string(parent) + "/children"));
        if (!(children >> zombie))
            return false;
        const auto fields = stat_fields(read_text("/proc/" + std::to_string(zombie) + "/stat"));
        return fields.size() > 3 && fields[0] == "Z" && fields[3] == std::to_string(zombie) &&
               read_text("/proc/" + std::to_string(parent) + "/comm") == "sleep\n";
    });

    update::UpdateGate gate;
    // Stays empty if the zombie never appeared. The cancel gets no child handle, since the zombie
    // is not a process this test started and could collect.
    std::optional<processes::TreeStopOutcome> outcome;
    if (ready)
        outcome = processes::cancel_process_tree_observed(zombie, nullptr, gate);

    // The zombie, orphaned onto the keeper once its parent is gone, is reaped there.
    (void)processes::signal_process_group(parent, SIGKILL);
    (void)spawned->child.wait();

    // Checked only after the cleanup, because a failed ASSERT returns at once and would leave the
    // sleeping parent running. It also guards the uses of the optional below.
    ASSERT_TRUE(ready) << "no zombie group appeared";
    EXPECT_FALSE(outcome->confirmed());
    EXPECT_EQ(outcome->final_probe, GroupProbe::Alive);
    EXPECT_TRUE(outcome->kill_sent);
    EXPECT_TRUE(gate.state().blocked);
}

TEST(ProcessGroup, KeeperReapsOrphansAtOnceButKeepsTheLeaderUntilCollected) {
    // The leader ends first; its two members are orphaned onto the keeper (the tests' main starts
    // it, as the program does) and end a moment later.
    auto command =
        shell("sleep 0.2 & echo $!; sleep 0.2 & echo $!; exit 0", ProcessGroup::NewSession);
    command.standard_output = Stdio::pipe();
    auto spawned = base::process::spawn_kept(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& leader = spawned->child;
    const pid_t group = leader.pid();
    // Each "echo $!" prints the pid of the sleep just started, and a braced list evaluates its
    // reads from left to right. A zombie keeps its /proc directory, so the disappearance of both
    // directories proves that the members were reaped, not merely that they ended.
    const std::vector<std::string> members = {read_line(spawned->standard_output.get()),
                                              read_line(spawned->standard_output.get())};
    // Reaped by the keeper, though nobody here waits for them.
    EXPECT_TRUE(eventually(
        [&] { return !fs::exists("/proc/" + members[0]) && !fs::exists("/proc/" + members[1]); }));
    pollfd entry{leader.pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1); // its status was told
    // The leader stays a zombie until its status is collected here: its group id names nobody
    // else meanwhile.
    const auto fields = stat_fields(read_text("/proc/" + std::to_string(group) + "/stat"));
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0], "Z");
    EXPECT_EQ(processes::process_group_probe(group), GroupProbe::Alive);
    // value_or turns a failed call into "no status yet", so an error and a leader still
    // uncollected both fail the comparison.
    EXPECT_EQ(leader.try_wait().value_or(std::nullopt), ExitStatus::exited(0));
    EXPECT_EQ(processes::process_group_probe(group), GroupProbe::Gone);
    // A zombie child of ours it never is: the keeper is the one that reaps them all.
    EXPECT_EQ(zombies_below(::getpid()), std::vector<std::string>());

    // Failures carry the system's text, as a direct start's do.
    Command missing = shell("");
    // Only the program is replaced, by a path that does not exist. The start must then fail with
    // error 2, ENOENT, and that number has to reach the caller in the text.
    missing.program = "/nonexistent/program";
    const auto failed = base::process::spawn_kept(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("os error 2"), std::string::npos) << failed.error();
}
