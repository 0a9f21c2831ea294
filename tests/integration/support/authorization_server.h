#pragma once
// The loopback authorization service (authorization_server.py), one per test case: started with
// the page's message text, the authorization id the page gives and how to answer, it checks the
// digest with its own canonical writer and reports every request it saw.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "line_process.h"

namespace test_support {

class AuthorizationServer {
public:
    AuthorizationServer(const std::string& mode, const std::string& message_text,
                        const std::string& authorization_id)
        : m_process("python3",
                    {KESH_SOURCE_DIR "/tests/integration/support/authorization_server.py", "--mode",
                     mode, "--message", message_text, "--id", authorization_id},
                    "server") {
        if (!m_process.running())
            return;
        const std::string first = m_process.read_line();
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
        const auto exited_cleanly = m_process.stop([this](const std::string& line) {
            if (line.starts_with("REQUEST "))
                m_requests.push_back(nlohmann::json::parse(line.substr(8)));
        });
        if (exited_cleanly) {
            EXPECT_TRUE(*exited_cleanly);
        }
        return m_requests;
    }

private:
    LineProcess m_process;
    std::string m_port = "0";
    std::vector<nlohmann::json> m_requests;
};

} // namespace test_support
