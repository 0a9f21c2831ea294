// The approved-operation pipeline with an operation of its own, against the loopback service:
// each step's refusal ends the pipeline before the operation runs, and the update-gate
// operation is held exactly while it runs.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "approval/approved_operation.h"
#include "base/canonical_json.h"
#include "support/authorization_server.h"
#include "update/update_safety.h"

namespace {

using nlohmann::json;
using test_support::AuthorizationServer;

// Runs approval::run_approved with two small operations defined here, against a loopback server
// that answers in the mode a test gives it. Each test starts the server with the message and id
// its request will carry, then compares the answer, the number of runs and the gate's active
// count. Probe holds the gate and the counters; the request points at it, so the operation's
// static functions can record what happened for the test to read afterwards.
const std::string authorization_id(64, 'a');

// Must outlive the request, which keeps only a raw pointer to it; the tests declare it first.
struct Probe {
    update::UpdateGate gate;
    int runs = 0;
    // Written only inside run, so 0 means either no run or a run with nothing held; it tells
    // something only together with runs.
    std::size_t active_during_run = 0;
};

// A file request in miniature: approved as "file", its message needs a "path" text.
struct FileOperation {
    struct Request {
        approval::ApprovedCall call;
        Probe* probe;
    };
    using Message = std::string;
    using Answer = std::string;
    static std::vector<std::string_view> operation_types() { return {"file"}; }
    // Does not look at "type"; a message such as {"type":"file"} gets as far as this function and
    // fails here for want of a path.
    static base::Result<Message> read(const json& approved) {
        auto path = approved.find("path");
        if (path == approved.end() || !path->is_string())
            return base::fail("Invalid file request");
        return path->get<std::string>();
    }
    // Hands out the probe's own gate by reference, so the pipeline and the test's assertions work
    // on the same counts.
    static update::UpdateGate& update_gate(const Request& request) { return request.probe->gate; }
    // The extra argument given to run_approved after the services arrives here as suffix: path
    // "/x" with " failed" gives the error value {"message":"/x failed"}.
    static base::Result<Answer, approval::PageError> run(const Request& request,
                                                         const Message& path,
                                                         approval::OperationGuards&,
                                                         const std::string& suffix) {
        ++request.probe->runs;
        // Has to be read during the run, because the count is back at 0 once run_approved returns.
        request.probe->active_during_run = request.probe->gate.state().active;
        if (path != "/ok")
            return approval::PageError(json{{"message", path + suffix}});
        return path;
    }
};

// The same, acting on work that already holds an update-gate operation (as input to a terminal
// session does): the pipeline takes none for it.
struct InputOperation : FileOperation {
    // The only difference from FileOperation; reading, running and the allowed type are inherited.
    static constexpr bool pipeline_takes_update_operation = false;
};

} // namespace

TEST(ApprovedOperation, EachRefusalEndsThePipelineBeforeTheOperationRuns) {
    struct Case {
        const char* name;
        const char* mode;
        const char* message;
        bool installing;
        json expected_answer;
        int expected_runs;
    };
    // Refusals by the pipeline are expected as plain strings, while the operation's own error is
    // an object, so expected_answer is json to hold both.
    const Case cases[] = {
        {"approved and run", "approved", R"({"type":"file","path":"/ok"})", false, "/ok", 1},
        {"the run's error value is the answer", "approved", R"({"type":"file","path":"/x"})", false,
         json{{"message", "/x failed"}}, 1},
        {"not approved", "approved_false", R"({"type":"file","path":"/ok"})", false,
         "Zozivud operation was not authorized", 0},
        {"another operation's type", "approved", R"({"type":"command","path":"/ok"})", false,
         "Zozivud operation type is not allowed here", 0},
        {"no type", "approved", R"({"path":"/ok"})", false, "Zozivud operation type is missing", 0},
        {"the operation cannot read its message", "approved", R"({"type":"file"})", false,
         "Invalid file request", 0},
        {"an update is installing", "approved", R"({"type":"file","path":"/ok"})", true,
         std::string(update::installing_refusal), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        // Puts the gate into installing before the pipeline starts; admission also confirms that
        // no earlier operation was in the way.
        if (c.installing) {
            ASSERT_EQ(probe.gate.begin_installing(), update::InstallAdmission::admitted);
        }
        AuthorizationServer server(c.mode, c.message, authorization_id);
        approval::PipelineServices services;
        services.redemption.current_page_url = [&] {
            return std::optional(server.page_url("/agent"));
        };
        // An empty optional stands for an unset variable, so the environment of the machine
        // running the test has no influence.
        services.redemption.allowed_hosts_variable = [] { return std::optional<std::string>(); };

        // The same text goes to the server and into the request; the parse result is dereferenced
        // unchecked, so each case's message must be valid JSON.
        FileOperation::Request request{
            {authorization_id, std::make_shared<const json>(*base::parse_json(c.message))}, &probe};
        const auto result =
            approval::run_approved<FileOperation>(request, services, std::string(" failed"));
        // Brings success and failure into one json value, so a single comparison serves all cases.
        const json answer = result ? json(*result) : result.failure().value;

        // One request even in the refused cases: the type, message and installing refusals happen
        // after the authorization was redeemed, not instead of it.
        EXPECT_EQ(server.stop().size(), 1u);
        EXPECT_EQ(answer, c.expected_answer);
        EXPECT_EQ(probe.runs, c.expected_runs);
        if (c.expected_runs) {
            EXPECT_EQ(probe.active_during_run, 1u);
        }
        // Holds after refusals and failed runs too, so no path leaves an operation counted on the
        // gate.
        EXPECT_EQ(probe.gate.state().active, 0u);
    }
}

// An operation that takes no update-gate operation (it acts on work that holds one already) runs
// while an update installs, and counts nothing on the gate.
TEST(ApprovedOperation, OperationWithoutItsOwnGateStepRunsDuringAnInstall) {
    Probe probe;
    // The gate stays in this state to the end of the test; FileOperation is refused under the same
    // condition in the table above.
    ASSERT_EQ(probe.gate.begin_installing(), update::InstallAdmission::admitted);
    const char* message = R"({"type":"file","path":"/ok"})";
    AuthorizationServer server("approved", message, authorization_id);
    approval::PipelineServices services;
    services.redemption.current_page_url = [&] { return std::optional(server.page_url("/agent")); };
    services.redemption.allowed_hosts_variable = [] { return std::optional<std::string>(); };

    InputOperation::Request request{
        {authorization_id, std::make_shared<const json>(*base::parse_json(message))}, &probe};
    const auto answer =
        approval::run_approved<InputOperation>(request, services, std::string(" failed"));

    EXPECT_EQ(server.stop().size(), 1u);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(probe.runs, 1);
    // Sampled inside run, so 0 shows that nothing was taken, not that something was taken and
    // already released.
    EXPECT_EQ(probe.active_during_run, 0u);
}
