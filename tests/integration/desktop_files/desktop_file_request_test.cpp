// The desktop file command through the approval pipeline against the loopback service: an
// approved write lands inside its project folder, an approved one outside it is refused, a
// message that differs from the approved one (another digest) writes nothing, and every refusal
// after the redemption still spends the authorization.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/canonical_json.h"
#include "desktop_files/desktop_file_command.h"
#include "support/authorization_server.h"
#include "update/update_safety.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::AuthorizationServer;

// The server, the call and the write messages all use this one id, so a refusal in these tests
// never comes from ids that disagree.
const std::string authorization_id(64, 'c');

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_text(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

struct Outcome {
    base::Result<std::string> answer;
    std::size_t requests_seen;
};

// Runs the command for `sent` while the service approved `approved` (the same text unless a test
// tampers with it).
Outcome run(const std::string& approved, const std::string& sent, update::UpdateGate& gate,
            const std::string& mode = "approved") {
    // A new server for each run starts the request count from zero. It holds `approved` while the
    // call below carries `sent`, which is how a test stages a message changed after approval.
    AuthorizationServer server(mode, approved, authorization_id);
    approval::PipelineServices services;
    services.redemption.current_page_url = [&] { return std::optional(server.page_url("/agent")); };
    // Fixed to no value, so the result does not depend on the environment of the machine running
    // the test.
    services.redemption.allowed_hosts_variable = [] { return std::optional<std::string>(); };
    desktop_files::DesktopFileRequest request;
    // `sent` has to be valid JSON, because the parse result is dereferenced unchecked.
    request.call = {authorization_id, std::make_shared<const json>(*base::parse_json(sent))};
    request.engine.gate = &gate;
    auto answer = desktop_files::authorized_desktop_file_request(request, services);
    // Counted only after the command has returned, so requests made during the call are included
    // whether it succeeded or failed.
    const std::size_t requests_seen = server.stop().size();
    // Every error of a file request reaches the page as its text.
    if (!answer)
        return {base::fail(answer.failure().value.get<std::string>()), requests_seen};
    return {std::move(answer).value().text, requests_seen};
}

class DesktopFileRequest : public testing::Test {
protected:
    DesktopFileRequest() {
        fs::create_directories(m_root);
        fs::create_directories(m_outside);
    }
    ~DesktopFileRequest() override { fs::remove_all(m_base); }

    // The allowed root is m_root whatever `path` is, so a path under m_outside gives a well-formed
    // message that only the folder check can refuse. Equal arguments give equal text, so two calls
    // can stand for the approved and the sent message.
    std::string write_message(const fs::path& path, const std::string& content) const {
        return json{{"type", "file_write"},       {"path", path.string()},
                    {"content", content},         {"allowedRoot", m_root.string()},
                    {"operationChannel", "ch-1"}, {"authorizationId", authorization_id}}
            .dump();
    }

    update::UpdateGate m_gate;
    // The process id keeps test processes running at the same time out of each other's folders.
    // Members are initialized in declaration order, so this must stay above the two paths built
    // from it.
    const fs::path m_base =
        fs::temp_directory_path() / ("kesh-file-request-" + std::to_string(getpid()));
    const fs::path m_root = m_base / "project";
    const fs::path m_outside = m_base / "outside";
};

TEST_F(DesktopFileRequest, ApprovedWriteLandsInsideItsProjectFolder) {
    // The fixture does not create "src", so the write has to make the missing parent folder too.
    const std::string message = write_message(m_root / "src" / "main.txt", "approved text");
    const Outcome outcome = run(message, message, m_gate);
    ASSERT_TRUE(outcome.answer) << outcome.answer.error();
    EXPECT_EQ(*outcome.answer, R"({"ok":true})");
    EXPECT_EQ(outcome.requests_seen, 1u);
    EXPECT_EQ(read_text(m_root / "src" / "main.txt"), "approved text");
    EXPECT_EQ(m_gate.state().active, 0u);
}

TEST_F(DesktopFileRequest, RefusalsAfterAndBeforeTheApproval) {
    // All four cases run the server in "approved" mode, so each refusal comes from the message
    // itself and not from a service that declines.
    struct Case {
        const char* name;
        std::string approved;
        std::string sent;
        const char* mode;
        std::string expected_error;
    };
    const std::string outside_path = (m_outside / "x").string();
    const std::string original = write_message(m_root / "f", "approved");
    const std::string no_content =
        json{{"type", "file_write"}, {"path", (m_root / "never").string()}}.dump();
    const Case cases[] = {
        {"approved but outside the root", write_message(m_outside / "x", "y"),
         write_message(m_outside / "x", "y"), "approved",
         "Path is outside the allowed project folder: " + outside_path},
        {"tampered content", original, write_message(m_root / "f", "tampered"), "approved",
         "Zozivud operation was not authorized"},
        {"terminal type", R"({"type":"pty_create"})", R"({"type":"pty_create"})", "approved",
         "Zozivud operation type is not allowed here"},
        {"write without content", no_content, no_content, "approved",
         "Invalid JSON: missing field `content`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.approved, c.sent, m_gate, c.mode);
        ASSERT_FALSE(outcome.answer);
        EXPECT_EQ(outcome.answer.error(), c.expected_error);
        // Redeemed exactly once, whatever followed.
        EXPECT_EQ(outcome.requests_seen, 1u);
    }
    // This is the target of the tampered case: neither the approved text nor the altered one may
    // have been written.
    EXPECT_FALSE(fs::exists(m_root / "f"));
    EXPECT_TRUE(fs::is_empty(m_outside));
    EXPECT_FALSE(fs::exists(m_root / "never"));
    // The cases share one gate, so a single refusal that kept its hold would show here.
    EXPECT_EQ(m_gate.state().active, 0u);
}

TEST_F(DesktopFileRequest, ReadsAreServedWhileAnUpdateInstalls) {
    std::ofstream(m_root / "notes.txt") << "one\ntwo\n";
    // The gate stays in this state for the rest of the test, so the read and the write below both
    // meet an installing update.
    ASSERT_EQ(m_gate.begin_installing(), update::InstallAdmission::admitted);
    const std::string read = json{
        {"type", "file_read"},
        {"path", (m_root / "notes.txt").string()},
        {"range", {2}}}.dump();
    const Outcome outcome = run(read, read, m_gate);
    ASSERT_TRUE(outcome.answer) << outcome.answer.error();
    EXPECT_EQ(json::parse(*outcome.answer)["content"], "two\n");

    const std::string write = write_message(m_root / "f", "x");
    EXPECT_EQ(run(write, write, m_gate).answer.error(), update::installing_refusal);
    EXPECT_FALSE(fs::exists(m_root / "f"));
}

} // namespace
