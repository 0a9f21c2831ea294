/*
 * Runs real programs through the spawn layer and checks what the child inherits, what the parent
 * gets back and how the child's end is reported. Most tests build a command, run it and compare
 * its output or exit status, so the child itself reports on its descriptors, signals, environment
 * and folder. Others keep the child handle to test pipes, polling, waiting and signals while it is
 * alive. Process-wide signal settings are changed in one test and put back before its checks. The
 * last test works on environment lists alone, without a child.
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

#include "base/spawn.h"
#include "support/child_processes.h"

namespace fs = std::filesystem;
using base::process::Command;
using base::process::ExitStatus;
using base::process::ProcessGroup;
using base::process::Stdio;
using test_support::read_all;
using test_support::read_line;
using test_support::run;
using test_support::shell;
using test_support::TempDir;

TEST(Spawn, ChildGetsOnlyItsThreeStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // Confirms that the descriptor would survive an exec; otherwise its absence from the listing
    // would prove nothing.
    ASSERT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);

    Command command;
    command.program = "ls";
    command.arguments = {"/proc/self/fd"};
    command.standard_input = Stdio::null();
    const auto [output, status] = run(command);
    ::close(leaked);
    EXPECT_TRUE(status.success());
    // 3 is the descriptor ls itself opens to read the folder.
    EXPECT_EQ(output, "0\n1\n2\n3\n");
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // Ignored signals and the blocked mask pass through exec, unlike handlers, so a child keeps
    // them unless spawning resets them.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    struct sigaction old_term {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGTERM, &ignore, &old_term);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    Command command;
    command.program = "cat";
    command.arguments = {"/proc/self/status"};
    const auto [output, status] = run(command);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);

    EXPECT_TRUE(status.success());
    // The mask is printed as hexadecimal digits, and all zeros mean no signal is ignored. The
    // newlines on both sides make the whole line match.
    EXPECT_NE(output.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << output;
}

TEST(Spawn, PipesEnvironmentAndWorkingDirectory) {
    TempDir dir;
    auto command = shell("cat; echo \"[$GREETING][${HOME-unset}]\"; pwd");
    // Replaces the parent's environment, so HOME prints as unset. PATH has to be given for the
    // shell to find cat.
    command.environment = {"GREETING=hello there", "PATH=/usr/bin:/bin"};
    command.working_directory = dir.path().string();
    command.standard_input = Stdio::pipe();
    command.standard_output = Stdio::pipe();
    command.pipe_blocking = base::process::PipeBlocking::NonBlocking;
    auto spawned = base::process::spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    for (int descriptor : {spawned->standard_input.get(), spawned->standard_output.get()}) {
        // Without close-on-exec, a child spawned later could hold these pipe ends open and delay
        // the end of file.
        EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_FALSE(spawned->standard_error.valid());

    ASSERT_EQ(::write(spawned->standard_input.get(), "abc", 3), 3);
    // Gives cat its end of file; with the pipe open it would wait forever and the rest of the
    // script would not run.
    spawned->standard_input.reset();
    std::string output;
    // Ends at end of file, and also when five seconds pass without data, because the non-blocking
    // read then returns -1.
    for (;;) {
        pollfd entry{spawned->standard_output.get(), POLLIN, 0};
        ::poll(&entry, 1, 5000);
        char buffer[256];
        const ssize_t count = ::read(entry.fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(output, "abc[hello there][unset]\n" + fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(spawned->child.wait().value_or(ExitStatus::exited(-1)), ExitStatus::exited(0));
}

// A failure to start the program or enter its folder comes back as the error of spawn itself, not
// as an exit status.
TEST(Spawn, FailuresCarryTheSystemText) {
    Command missing_program;
    missing_program.program = "/nonexistent/program";
    auto result = base::process::spawn(missing_program);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");

    auto missing_directory = shell("true");
    missing_directory.working_directory = "/nonexistent/folder";
    result = base::process::spawn(missing_directory);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, ExitStatusesAndWaits) {
    EXPECT_EQ(run(shell("exit 3")).second, ExitStatus::exited(3));
    const auto killed = run(shell("kill -9 $$")).second;
    EXPECT_EQ(killed, ExitStatus::signaled(SIGKILL));
    EXPECT_EQ(killed.code_or_minus_one(), -1);

    // With exec, sleep takes over the shell's process, so the signal below reaches it directly.
    auto spawned = base::process::spawn(shell("exec sleep 100"));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& child = spawned->child;
    // A running child is no error: the result is ok and holds no status.
    auto early = child.try_wait();
    ASSERT_TRUE(early.ok());
    EXPECT_FALSE(early.value().has_value());
    auto timed_out = child.wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(timed_out.ok());
    EXPECT_FALSE(timed_out.value().has_value());
    EXPECT_EQ(child.id(), child.pid());

    // Two waiters at once both get the one status.
    std::optional<ExitStatus> from_thread;
    std::thread waiter([&] { from_thread = child.wait().value_or(ExitStatus::exited(-1)); });
    // Gives the thread time to enter its wait before the child is ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(child.send_signal(SIGTERM).ok());
    const auto status = child.wait_for(std::chrono::seconds(5));
    // Joined before from_thread is read, since the thread writes it without a lock.
    waiter.join();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), ExitStatus::signaled(SIGTERM));
    EXPECT_EQ(from_thread, ExitStatus::signaled(SIGTERM));
    EXPECT_EQ(child.id(), std::nullopt);
    // A reaped child is not signalled (its pid may already be someone else's).
    EXPECT_TRUE(child.send_signal(SIGKILL).ok());
}

TEST(Spawn, EnvironmentVectors) {
    // The first of two entries named A is the one found, and setting A replaces it in place and
    // drops the later one. AB is not mistaken for A, and B is set but empty, which differs from
    // missing.
    std::vector<std::string> environment = {"A=1", "AB=2", "A=3", "B="};
    EXPECT_EQ(base::process::find_variable(environment, "A"), "1");
    EXPECT_EQ(base::process::find_variable(environment, "B"), "");
    EXPECT_EQ(base::process::find_variable(environment, "C"), std::nullopt);
    base::process::set_variable(environment, "A", "x=y");
    EXPECT_EQ(environment, (std::vector<std::string>{"A=x=y", "AB=2", "B="}));
    base::process::remove_variable(environment, "AB");
    base::process::set_variable(environment, "C", "");
    EXPECT_EQ(environment, (std::vector<std::string>{"A=x=y", "B=", "C="}));
    EXPECT_FALSE(base::process::current_environment().empty());
}
