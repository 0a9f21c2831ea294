#include "keep_awake/platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace keep_awake::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto confirm_timeout = 5s;
constexpr auto stop_timeout = 5s;
// The answer is one short line; a longer one cannot be "ready".
constexpr std::size_t answer_limit = 8 * 1024;

// Decodes the UTF-8 sequence starting at `text[index]`; nullopt when it is not well formed.
std::optional<char32_t> decode_at(std::string_view text, std::size_t index, std::size_t& length) {
    auto lead = static_cast<unsigned char>(text[index]);
    char32_t value = lead;
    char32_t minimum = 0;
    length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else if (lead >= 0x80) {
        return std::nullopt;
    }
    if (index + length > text.size())
        return std::nullopt;
    for (std::size_t offset = 1; offset < length; ++offset) {
        auto continuation = static_cast<unsigned char>(text[index + offset]);
        if ((continuation & 0xC0) != 0x80)
            return std::nullopt;
        value = value << 6 | (continuation & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return value;
}

bool is_white_space(char32_t code_point) {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

// True when `line` is valid UTF-8 that reads "ready" once surrounding white space is dropped.
bool is_ready_answer(std::string_view line) {
    std::size_t first = std::string_view::npos;
    std::size_t last = 0;
    for (std::size_t index = 0, length = 0; index < line.size(); index += length) {
        std::optional<char32_t> code_point = decode_at(line, index, length);
        if (!code_point)
            return false;
        if (!is_white_space(*code_point)) {
            if (first == std::string_view::npos)
                first = index;
            last = index + length;
        }
    }
    return first != std::string_view::npos && line.substr(first, last - first) == "ready";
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
        int ready = ::poll(&entry, 1, static_cast<int>(remaining.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        if (count == 0)
            break;
        line.append(buffer, static_cast<std::size_t>(count));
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
    base::Result<base::process::SpawnedChild> spawned = base::process::spawn(command);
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
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(m_child->pidfd()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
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
    // The child leads its own group, and it is not reaped before the wait below, so the group id
    // cannot have been handed to anyone else.
    if (child.id())
        ::kill(-child.pid(), SIGTERM);
    base::Result<std::optional<base::process::ExitStatus>> ended =
        child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(stop_timeout));
    if (ended && *ended)
        return;
    if (child.id())
        ::kill(-child.pid(), SIGKILL);
    (void)child.wait();
}

} // namespace keep_awake::platform
