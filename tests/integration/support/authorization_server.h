#pragma once
// The loopback authorization service (authorization_server.py), one per test case: started with
// the page's message text, the authorization id the page gives and how to answer, it checks the
// digest with its own canonical writer and reports every request it saw.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/spawn.h"

namespace test_support {

class AuthorizationServer {
public:
    AuthorizationServer(const std::string& mode, const std::string& message_text,
                        const std::string& authorization_id) {
        base::process::Command command;
        command.program = "python3";
        command.arguments = {KESH_SOURCE_DIR "/tests/integration/support/authorization_server.py",
                             "--mode",
                             mode,
                             "--message",
                             message_text,
                             "--id",
                             authorization_id};
        command.standard_input = base::process::Stdio::pipe();
        command.standard_output = base::process::Stdio::pipe();
        auto spawned = base::process::spawn(command);
        if (!spawned.ok()) {
            ADD_FAILURE() << "cannot start the server: " << spawned.error();
            return;
        }
        m_process.emplace(std::move(spawned).value());
        const std::string first = read_line();
        if (!first.starts_with("PORT ")) {
            ADD_FAILURE() << "server did not report its port: " << first;
            return;
        }
        m_port = first.substr(5);
    }

    AuthorizationServer(const AuthorizationServer&) = delete;
    AuthorizationServer& operator=(const AuthorizationServer&) = delete;

    ~AuthorizationServer() { stop(); }

    // A page on the service's origin, e.g. page_url("/agent").
    std::string page_url(std::string_view path) const {
        return "http://localhost:" + m_port + std::string(path);
    }

    // Stops the server and answers what it saw: one report per request.
    std::vector<nlohmann::json> stop() {
        if (!m_process)
            return m_requests;
        m_process->standard_input.reset(); // end of input tells the server to stop
        while (true) {
            const std::string line = read_line();
            if (line.empty() || line == "DONE")
                break;
            if (line.starts_with("REQUEST "))
                m_requests.push_back(nlohmann::json::parse(line.substr(8)));
        }
        const auto status = m_process->child.wait();
        EXPECT_TRUE(status.ok() && status->success());
        m_process.reset();
        return m_requests;
    }

private:
    std::string read_line() {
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

    std::optional<base::process::SpawnedChild> m_process;
    std::string m_port = "0";
    std::string m_buffer;
    std::vector<nlohmann::json> m_requests;
};

} // namespace test_support
