#pragma once
// A loopback helper script run as a child process. The scripts all speak the same small
// protocol: they report on standard output one line at a time, and closing their standard input
// tells them to stop, after which they print "DONE" and exit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/spawn.h"

namespace test_support {

class LineProcess {
public:
    // Starts `program arguments`; when it cannot start, the running test fails with `what` named
    // and the process stays absent (every read then answers an empty line).
    LineProcess(std::string program, std::vector<std::string> arguments, std::string_view what) {
        base::process::Command command;
        command.program = std::move(program);
        command.arguments = std::move(arguments);
        command.standard_input = base::process::Stdio::pipe();
        command.standard_output = base::process::Stdio::pipe();
        auto spawned = base::process::spawn(command);
        if (!spawned.ok()) {
            ADD_FAILURE() << "cannot start the " << what << ": " << spawned.error();
            return;
        }
        m_process.emplace(std::move(spawned).value());
    }

    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool running() const { return m_process.has_value(); }

    // The next line without its newline; what is left (often empty) once the output ends.
    std::string read_line() {
        if (!m_process)
            return {};
        while (true) {
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t count = ::read(m_process->standard_output.get(), chunk, sizeof chunk);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return std::exchange(m_buffer, std::string());
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // Closes the input, hands every line before "DONE" (or the end of output) to `on_line` and
    // waits for the exit. Answers whether it exited with status 0; nothing when it never ran or
    // was already stopped.
    std::optional<bool> stop(const std::function<void(const std::string&)>& on_line = {}) {
        if (!m_process)
            return std::nullopt;
        m_process->standard_input.reset();
        while (true) {
            const std::string line = read_line();
            if (line.empty() || line == "DONE")
                break;
            if (on_line)
                on_line(line);
        }
        const auto status = m_process->child.wait();
        m_process.reset();
        return status.ok() && status->success();
    }

private:
    std::optional<base::process::SpawnedChild> m_process;
    std::string m_buffer;
};

// A loopback port on which nothing listens.
inline int closed_loopback_port() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(descriptor);
    return ntohs(address.sin_port);
}

} // namespace test_support
