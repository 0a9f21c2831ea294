#include "keep_awake/idle_inhibitor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/descriptor.h"
#include "base/keeper.h"
#include "base/process_group.h"
#include "base/unicode_text.h"

namespace keep_awake {
namespace {

using namespace std::chrono_literals;

constexpr auto confirm_timeout = 5s;
constexpr auto stop_timeout = 5s;
// The answer is one short line; a longer one cannot be "ready".
constexpr std::size_t answer_limit = 8 * 1024;

// True when `line` is valid UTF-8 that reads "ready" once surrounding white space is dropped.
bool is_ready_answer(std::string_view line) {
    return base::is_valid_utf8(line) && base::trim_unicode_white_space(line) == "ready";
}

// Resolves a bare program name in the search path we were given; nullopt when it is not there
// (never falls back to our own PATH, which could start a different program).
std::optional<std::string> resolve(const InhibitorProgram& program) {
    if (!program.search_path || program.program.find('/') != std::string::npos)
        return program.program;
    std::string_view directories = *program.search_path;
    while (true) {
        std::size_t end = directories.find(':');
        std::string_view directory = directories.substr(0, end);
        std::string candidate =
            fmt::format("{}/{}", directory.empty() ? "." : directory, program.program);
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string_view::npos)
            return std::nullopt;
        directories.remove_prefix(end + 1);
    }
}

// Reads the inhibitor's first line until `deadline`: true exactly when it is "ready", allowing
// surrounding white space. The line ends at a newline or at the end of the stream.
bool read_ready(int descriptor, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[512];
    while (true) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining <= 0ms)
            return false;
        pollfd entry{descriptor, POLLIN, 0};
        const auto ready = base::poll_for(std::span(&entry, 1), remaining + 1ms);
        if (!ready || *ready == 0)
            return false;
        const auto count = base::read_available(descriptor, buffer, sizeof buffer);
        if (!count)
            return false;
        if (!*count)
            continue;
        if (**count == 0)
            break;
        line.append(buffer, **count);
        std::size_t newline = line.find('\n');
        if (newline != std::string::npos) {
            line.resize(newline);
            break;
        }
        if (line.size() > answer_limit)
            return false;
    }
    return is_ready_answer(line);
}

} // namespace

std::vector<std::string> inhibitor_arguments(pid_t program_pid) {
    return {"--what=idle",
            "--mode=block",
            "--who=Kesh Vedurere",
            "--why=Kesh Vedurere Agent is running commands on this computer",
            "sh",
            "-c",
            "echo ready; exec tail --pid=\"$1\" -f /dev/null",
            "velmora-keep-awake",
            std::to_string(program_pid)};
}

// Moves leave the source without a child (a moved-from optional would still look engaged).
InhibitorLock::InhibitorLock(InhibitorLock&& other) noexcept
    : m_program(std::move(other.m_program)), m_child(std::exchange(other.m_child, std::nullopt)),
      m_output(std::move(other.m_output)) {}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
    if (this != &other) {
        release();
        m_program = std::move(other.m_program);
        m_child = std::exchange(other.m_child, std::nullopt);
        m_output = std::move(other.m_output);
    }
    return *this;
}

InhibitorLock::~InhibitorLock() {
    release();
}

base::Result<void> InhibitorLock::acquire() {
    release();
    std::optional<std::string> program = resolve(m_program);
    if (!program)
        return base::fail("inhibitor_spawn_failed");
    base::process::Command command;
    command.program = std::move(*program);
    command.arguments = inhibitor_arguments(::getpid());
    command.standard_input = base::process::Stdio::null();
    command.standard_output = base::process::Stdio::pipe();
    command.standard_error = base::process::Stdio::null();
    command.group = base::process::ProcessGroup::NewGroup;
    command.pipe_blocking = base::process::PipeBlocking::NonBlocking;

    auto deadline = std::chrono::steady_clock::now() + confirm_timeout;
    // Under the keeper, like commands: the script's members orphaned when it ends are reaped at
    // once, so its stop is confirmed without waiting for the system's init.
    base::Result<base::process::SpawnedChild> spawned = base::process::spawn_kept(command);
    if (!spawned)
        return base::fail("inhibitor_spawn_failed");

    if (!read_ready(spawned->standard_output.get(), deadline)) {
        stop(spawned->child);
        return base::fail("inhibitor_unconfirmed");
    }
    m_child = std::move(spawned->child);
    // The script's `tail` keeps our pipe as its output, and tail ends at once (SIGPIPE) when
    // that output has no reader left. So the reading end stays open, unread, for as long as
    // the inhibitor is held; tail never writes to it.
    m_output = std::move(spawned->standard_output);
    return base::ok();
}

void InhibitorLock::release() {
    if (!m_child)
        return;
    base::process::Child child = std::move(*m_child);
    m_child.reset();
    stop(child);
    m_output.reset();
}

bool InhibitorLock::is_running() const {
    if (!m_child || m_child->status())
        return false;
    // Readable once it has exited (for a child of the keeper, once its status was told), and
    // looked at without collecting the status.
    pollfd entry{m_child->pidfd(), POLLIN, 0};
    const auto ready = base::poll_for(std::span(&entry, 1), 0ms);
    return ready && *ready == 0;
}

std::optional<pid_t> InhibitorLock::child_pid() const {
    if (!m_child)
        return std::nullopt;
    return m_child->pid();
}

InhibitorLock lock() {
    return InhibitorLock();
}

void stop(base::process::Child& child) {
    // The child leads its own group, and it is not reaped before the stop below, so the group id
    // cannot have been handed to anyone else.
    if (!child.id())
        return;
    base::process::GroupStopTimings timings;
    timings.after_terminate = std::chrono::duration_cast<std::chrono::milliseconds>(stop_timeout);
    if (!base::process::stop_process_group(child.pid(), &child, timings).confirmed())
        (void)child.wait(); // SIGKILL was sent: the leader at least is collected
}

} // namespace keep_awake
