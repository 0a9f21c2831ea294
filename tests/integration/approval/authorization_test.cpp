// Redemption against a real loopback endpoint: a Python server that recomputes the digest with
// its own canonical writer and answers per mode.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/authorization.h"
#include "base/canonical_json.h"
#include "base/spawn.h"
#include "support/authorization_server.h"

using nlohmann::json;
using test_support::AuthorizationServer;

namespace {

// Redeems authorizations through approval::redeem_authorized_message and its observed variant, and
// checks the result, the requests the server recorded and the callbacks that were used. A typical
// test starts a server for one message and id, points an Application at its page URL, redeems with
// the context built from that Application, then calls stop() to get the recorded requests. The
// tests cover approval, refused answers, refusals before any request, an unreachable service, the
// observers and the time limit.
const std::string lower_id(64, 'a');
// 64 hex digits in four runs of 16, alternating upper and lower case, so a redemption with it
// shows that both cases are accepted in an id.
const std::string upper_id = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
// The page the service is asked from: a path and a query below the allowed origin.
const std::string page_path = "/agent/session?tab=1";

// A page message that exercises the canonical text: keys out of order, duplicate keys, the
// members that are dropped at the top level but kept deeper down, every kind of number and
// the string escapes.
const std::string rich_message = R"({
  "type": "command",
  "operationChannel": "channel-7",
  "command": "printf 'a\tb\n' | tail -1 /",
  "numbers": [1.50, 1e2, -0, 0, 1e16, 1.5e-7, 18446744073709551616, -9223372036854775808,
              18446744073709551615, 123456789012, 0.1, 1e-5, 9.5e-6, 1e21],
  "zeta": {"authorizationId": "kept", "operationChannel": "kept", "b": null, "a": [true, false]},
  "Upper": "\u0001\u001f\u007f\"\\\/ é 😀",
  "timeoutMs": 5000,
  "timeoutMs": 6000,
  "authorizationId": "dropped"
})";

// Uses EXPECT because ASSERT needs a function returning void; on bad text it records a failure and
// returns null, so the caller carries on without dereferencing an error.
json parsed(const std::string& page_text) {
    auto value = base::parse_json(page_text);
    EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error());
    return value.ok() ? *value : json();
}

// The application around one redemption: the page's URL, keep-awake, and an environment with
// KESH_ALLOWED_HOSTS unset unless a test sets it.
struct Application {
    // Left empty, it stands for a page without a URL, which redemption answers with "origin is
    // unavailable".
    std::optional<std::string> page_url;
    std::optional<std::string> allowed_hosts;
    // Atomic, so the counts stay correct even if a callback is called on another thread than the
    // test's.
    std::atomic<int> url_reads{0};
    std::atomic<int> keep_awake_touches{0};

    // The callbacks capture this, so the Application must outlive every use of the context. They
    // read the members when called, not when the context is built.
    approval::RedemptionContext context() {
        approval::RedemptionContext context;
        context.current_page_url = [this] {
            ++url_reads;
            return page_url;
        };
        context.touch_keep_awake = [this] { ++keep_awake_touches; };
        context.allowed_hosts_variable = [this] { return allowed_hosts; };
        return context;
    }
};

} // namespace

TEST(AuthorizationRedemption, ApprovedMessageComesBackWithoutTheDeliveryMembers) {
    AuthorizationServer server("approved", rich_message, upper_id);
    Application application;
    application.page_url = server.page_url(page_path);

    const auto approved =
        approval::redeem_authorized_message(application.context(), upper_id, parsed(rich_message));
    const auto requests = server.stop();

    ASSERT_EQ(requests.size(), 1u);
    // The server's list of what it found wrong with the request; the request is dumped on failure
    // so that the list can be read.
    EXPECT_EQ(requests[0]["problems"], json::array()) << requests[0].dump();
    ASSERT_TRUE(approved.ok()) << approved.error();
    // Starts from the same parse and erases only at the top level, so the members of the same
    // names inside "zeta" have to survive in the approved message.
    json expected = parsed(rich_message);
    expected.erase("authorizationId");
    expected.erase("operationChannel");
    EXPECT_EQ(*approved, expected);
    EXPECT_EQ((*approved)["zeta"]["authorizationId"], "kept");
    // The text gives timeoutMs as 5000 and then 6000; the later duplicate wins.
    EXPECT_EQ((*approved)["timeoutMs"], 6000);
    // A successful redemption touches keep-awake once; the refusal tests expect 0.
    EXPECT_EQ(application.keep_awake_touches, 1);
}

// Two errors are told apart. An answer that does not approve, whether by its status or by its
// "approved" member, is "not authorized"; one whose body gives no JSON is an invalid response. The
// string and number modes show that "approved" must be the boolean true, not merely something like
// it.
TEST(AuthorizationRedemption, OnlyA2xxWithApprovedTrueApproves) {
    const struct {
        const char* mode;
        const char* error;
    } cases[] = {
        {"approved_string", "Zozivud operation was not authorized"},
        {"approved_number", "Zozivud operation was not authorized"},
        {"approved_false", "Zozivud operation was not authorized"},
        {"approved_missing", "Zozivud operation was not authorized"},
        {"array", "Zozivud operation was not authorized"},
        {"redirect", "Zozivud operation was not authorized"},
        {"server_error", "Zozivud operation was not authorized"},
        {"not_json", "Invalid Zozivud authorization response"},
        {"no_content", "Invalid Zozivud authorization response"},
    };
    const std::string message = R"({"type":"file_read","path":"/etc/hostname"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new server for each mode, so the request count below belongs to this case alone.
        AuthorizationServer server(c.mode, message, lower_id);
        Application application;
        application.page_url = server.page_url(page_path);

        const auto result =
            approval::redeem_authorized_message(application.context(), lower_id, parsed(message));
        const auto requests = server.stop();

        // Stops the test here on an unexpected success, since the lines below read an error that
        // would not exist.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        // Exactly one well-formed request: a redirect is not followed, nothing is retried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["problems"], json::array()) << requests[0].dump();
        EXPECT_EQ(application.keep_awake_touches, 0);
    }
}

TEST(AuthorizationRedemption, RefusesBeforeAnyRequest) {
    const std::string message = R"({"type":"pty_kill","sessionId":"s"})";
    // Runs in the approving mode and is shared by all rows: a request that slipped through would
    // be recorded, and could even turn the refusal into a success.
    AuthorizationServer server("approved", message, lower_id);
    // The rows go through the checks in turn: id length and digits, message shape, page URL,
    // origin. Infinity is refused because JSON has no way to write it. The last row uses the page
    // URL that other tests redeem from, and is refused only because allowed_hosts names a
    // different host.
    const struct {
        std::string authorization_id;
        json message;
        std::optional<std::string> page_url;
        std::optional<std::string> allowed_hosts;
        const char* error;
    } cases[] = {
        {std::string(63, 'a'),
         parsed(message),
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation authorization"},
        {std::string(65, 'a'),
         parsed(message),
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation authorization"},
        {std::string(63, 'a') + "g",
         parsed(message),
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation authorization"},
        {"",
         parsed(message),
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation authorization"},
        // The id is checked before the message is looked at.
        {std::string(65, 'a'),
         json("text"),
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation authorization"},
        {lower_id,
         json::array({1, 2}),
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation"},
        {lower_id, json("command"), server.page_url(page_path), {}, "Invalid Zozivud operation"},
        {lower_id,
         json{{"n", std::numeric_limits<double>::infinity()}},
         server.page_url(page_path),
         {},
         "Invalid Zozivud operation"},
        {lower_id, parsed(message), std::nullopt, {}, "Zozivud origin is unavailable"},
        {lower_id,
         parsed(message),
         "kesh://localhost/index.html",
         {},
         "Zozivud origin is not allowed for native authorization"},
        {lower_id,
         parsed(message),
         "http://127.0.0.1:1/",
         {},
         "Zozivud origin is not allowed for native authorization"},
        {lower_id, parsed(message), server.page_url(page_path), "a.example",
         "Zozivud origin is not allowed for native authorization"},
    };
    for (const auto& c : cases) {
        // dump() writes infinity as null, so the trace is printable for that row too.
        SCOPED_TRACE(c.authorization_id + " " + c.message.dump());
        Application application;
        application.page_url = c.page_url;
        application.allowed_hosts = c.allowed_hosts;
        const auto result = approval::redeem_authorized_message(application.context(),
                                                                c.authorization_id, c.message);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(application.keep_awake_touches, 0);
        // The errors starting with "Invalid" are those about the id and the message. The origin
        // errors need the page's URL first, so no read count is asserted for them.
        if (std::string_view(c.error).starts_with("Invalid")) {
            EXPECT_EQ(application.url_reads, 0); // refused before the page was asked
        }
    }
    // Checked once after the loop, so it covers every row.
    EXPECT_TRUE(server.stop().empty());
}

TEST(AuthorizationRedemption, UnreachableServiceIsUnavailable) {
    Application application;
    // Nothing listens on this port, so the connection is refused at once and the test does not
    // wait for a time-out.
    application.page_url =
        "http://localhost:" + std::to_string(test_support::closed_loopback_port()) + "/";
    int send_failures = 0;
    approval::RedemptionObservers observers;
    // Receives the system's error code, which the caller's general "unavailable" text does not
    // carry; the origin class follows from the host name localhost in the URL.
    observers.on_send_failure = [&](const approval::SendFailure& failure,
                                    approval::OriginClass origin_class) {
        ++send_failures;
        EXPECT_EQ(failure.os_error, ECONNREFUSED);
        EXPECT_FALSE(failure.timed_out);
        EXPECT_EQ(origin_class, approval::OriginClass::localhost);
    };
    // A rejection needs an answer, and here none arrives, so any call is a failure.
    observers.on_rejection = [](const approval::Rejection&) {
        ADD_FAILURE() << "no answer to reject";
    };

    const auto result = approval::redeem_authorized_message_observed(
        application.context(), lower_id, json{{"type", "command"}}, observers);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Zozivud operation authorization unavailable");
    // Proves that the observer ran exactly once; without it, the expectations inside the callback
    // could be skipped unnoticed.
    EXPECT_EQ(send_failures, 1);
}

TEST(AuthorizationRedemption, ObserversSeeTheAnswerWithoutChangingTheOutcome) {
    const std::string message = R"({"type":"command","command":"true"})";
    AuthorizationServer server("approved_false", message, lower_id);
    Application application;
    application.page_url = server.page_url(page_path);
    // Every observer appends to this one list, so it records the order of the calls as well as
    // their content.
    std::vector<std::string> events;
    approval::RedemptionObservers observers;
    observers.on_client_built = [&](void* handle) {
        events.push_back(handle ? "client" : "no client");
    };
    observers.on_send_failure = [&](const approval::SendFailure&, approval::OriginClass) {
        events.push_back("send failure");
    };
    observers.on_response_head = [&](const approval::ResponseHead& head) {
        bool has_content_type = false;
        // Name and value must match in the same field, and |= keeps a match found earlier. The
        // name is compared exactly, so the fields have to arrive with lower-case names.
        for (const auto& [name, value] : head.fields)
            has_content_type |= name == "content-type" && value == "application/json";
        events.push_back("head " + std::to_string(head.status) + (has_content_type ? " json" : ""));
    };
    observers.on_rejection = [&](const approval::Rejection& rejection) {
        events.push_back("rejection " + std::to_string(rejection.status) + " " +
                         std::string(approval::approval_check_name(rejection.approval)));
    };

    const auto result = approval::redeem_authorized_message_observed(
        application.context(), lower_id, parsed(message), observers);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Zozivud operation was not authorized");
    // Comparing the whole list fixes order and number and rules out a send failure. The status is
    // 200 in both entries: the refusal comes from the body, not from the status.
    EXPECT_EQ(events, (std::vector<std::string>{"client", "head 200 json",
                                                "rejection 200 approved_false"}));
    EXPECT_EQ(server.stop().size(), 1u);
}

// Both waits run at once, so the test takes one time-out, not two.
TEST(AuthorizationRedemption, TimeLimitCoversWaitingForHeadersAndReadingTheBody) {
    const std::string message = R"({"type":"command","command":"sleep 1"})";
    // One server never sends its headers, the other sends them and then stalls in the body, so the
    // limit is met at two different stages.
    AuthorizationServer silent("silent", message, lower_id);
    AuthorizationServer stalled("stall_body", message, lower_id);

    // Called from two threads at once. The Application and the observers are local to each call
    // and each caller passes its own server and flag, so the threads share only the message and
    // the id, which they just read.
    const auto redeem = [&](AuthorizationServer& server, bool& timed_out) {
        Application application;
        application.page_url = server.page_url(page_path);
        approval::RedemptionObservers observers;
        // The path of the silent server: without headers there is no answer, so the time-out is
        // reported as a send failure.
        observers.on_send_failure = [&](const approval::SendFailure& failure,
                                        approval::OriginClass) { timed_out = failure.timed_out; };
        // The path of the stalled server: the head has arrived, so the incomplete body counts as a
        // rejection with json_error, and the time-out is found in body_failure, which is tested
        // for presence before it is read.
        observers.on_rejection = [&](const approval::Rejection& rejection) {
            EXPECT_EQ(rejection.approval, approval::ApprovalCheck::json_error);
            timed_out = rejection.body_failure && rejection.body_failure->timed_out;
        };
        return approval::redeem_authorized_message_observed(application.context(), lower_id,
                                                            parsed(message), observers);
    };
    // Both flags are declared before the futures. If an ASSERT below returns early, the futures
    // are destroyed first, and a future from std::async waits there for its task, so no thread
    // writes to a flag that is gone.
    bool silent_timed_out = false;
    bool stalled_timed_out = false;
    // The explicit policy forces a thread of its own; the default one could defer the work until
    // get() and run the two waits one after the other.
    auto silent_result =
        std::async(std::launch::async, [&] { return redeem(silent, silent_timed_out); });
    auto stalled_result =
        std::async(std::launch::async, [&] { return redeem(stalled, stalled_timed_out); });

    // get() waits for the thread to finish, so the flag it wrote can be read below without a race.
    const auto no_headers = silent_result.get();
    ASSERT_FALSE(no_headers.ok());
    EXPECT_EQ(no_headers.error(), "Zozivud operation authorization unavailable");
    EXPECT_TRUE(silent_timed_out);

    const auto stalled_body = stalled_result.get();
    ASSERT_FALSE(stalled_body.ok());
    // The same time limit gives a different error here, because the service did answer but its
    // body could not be read to the end.
    EXPECT_EQ(stalled_body.error(), "Invalid Zozivud authorization response");
    EXPECT_TRUE(stalled_timed_out);

    // One request each, so a time-out is not followed by a second attempt.
    EXPECT_EQ(silent.stop().size(), 1u);
    EXPECT_EQ(stalled.stop().size(), 1u);
}
