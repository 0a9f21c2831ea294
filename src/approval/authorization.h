#pragma once
// Redemption of page-supplied authorizations. Every stream command, desktop file request and
// terminal operation carries an authorization id that the page obtained from the service and a
// message describing the operation; before the operation runs, the id and the SHA-256 of the
// message's canonical text go to the service's endpoint on the page's own origin, and only an
// explicit approval lets the operation proceed. One request per invocation, never retried.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "approval/cause_chain.h"
#include "approval/origin_policy.h"
#include "base/result.h"

namespace approval {

// What a redemption needs from the application around it.
struct RedemptionContext {
    // The URL of the page that made the invocation, as the bridge verified it when it admitted
    // the call; std::nullopt when there is none.
    std::function<std::optional<std::string>()> current_page_url;
    // Called once after an approval: keep-awake counts it as agent activity. Left empty where
    // keep-awake is not part of the program (tests).
    std::function<void()> touch_keep_awake;
    // KESH_ALLOWED_HOSTS as the endpoint check sees it; left empty, the process environment is
    // read at the moment of the check.
    std::function<std::optional<std::string>()> allowed_hosts_variable;
};

// The class of the calling page's origin, reported by the diagnostic receipts.
enum class OriginClass { canonical_production, localhost, other_allowed, unknown };
std::string_view origin_class_name(OriginClass origin_class);

// Which approval check a response failed, for the diagnostic receipts.
enum class ApprovalCheck { not_checked, json_error, approved_false, missing, invalid_type };
std::string_view approval_check_name(ApprovalCheck check);

// Facts of one exchange, handed to the diagnostic observers. All instants are on the
// monotonic clock.
struct SendFailure {
    int client_code = 0;    // the HTTP client's error code (CURLcode)
    int os_error = 0;       // errno of the failing system call, 0 when none
    bool timed_out = false; // the total limit or a lower layer's time-out
    bool connected = false; // a connection, TLS included, was ready for the request
    bool connect = false;   // the failure struck while establishing the connection
    bool request = false;   // the client classed it as a failure of sending the request
    CauseChain causes;      // the sources under the client's error
    std::string detail;     // the client's error text
    std::chrono::steady_clock::time_point send_started;
    std::chrono::steady_clock::time_point failed_at;
};

struct ResponseHead {
    long status = 0;
    // Header fields of the final response, names in lower case, values without leading blanks
    // and line end (trailing blanks stay: the diagnostics judge them), in the order received (a
    // repeated field appears repeatedly).
    std::vector<std::pair<std::string, std::string>> fields;
    std::chrono::steady_clock::time_point send_started;
    std::chrono::steady_clock::time_point arrived_at;
};

struct BodyReadFailure {
    bool timed_out = false;
    int client_code = 0; // 0 when the body arrived whole but was not JSON
    std::string detail;  // the client's error text or the JSON reader's
    CauseChain causes;   // the sources under the body error
    std::chrono::steady_clock::time_point read_started;
    std::chrono::steady_clock::time_point failed_at;
};

struct Rejection {
    long status = 0;
    ApprovalCheck approval = ApprovalCheck::not_checked;
    std::optional<BodyReadFailure>
        body_failure; // present when the body could not be read or parsed
    OriginClass origin_class = OriginClass::unknown;
};

// The optional observers of the stream command's redemption. Each is called only when set,
// at its point of the exchange, and none can change the outcome or the error text.
struct RedemptionObservers {
    // Right after the client for this redemption is built, with its libcurl easy handle, so a
    // connection-phase tracker can install its socket callbacks.
    std::function<void(void* client_handle)> on_client_built;
    // The request could not be sent or its response headers never arrived.
    std::function<void(const SendFailure& failure, OriginClass origin_class)> on_send_failure;
    // The final response's status line and headers arrived.
    std::function<void(const ResponseHead& head)> on_response_head;
    // The service answered, but not with an approval (status, body or approval member).
    std::function<void(const Rejection& rejection)> on_rejection;
};

// Redeems `authorization_id` for `message`. On approval, touches keep-awake and answers the
// message without its top-level "authorizationId" and "operationChannel" members; otherwise one
// of the error texts, in the order of the checks:
//   "Invalid Zozivud operation authorization", "Invalid Zozivud operation",
//   "Zozivud origin is unavailable", "Zozivud origin is not allowed for native authorization",
//   "Zozivud authorization client unavailable", "Zozivud operation authorization unavailable",
//   "Zozivud operation was not authorized", "Invalid Zozivud authorization response".
// Blocks for up to 8 s of exchange; never call it on the main thread.
base::Result<nlohmann::json> redeem_authorized_message(const RedemptionContext& context,
                                                       std::string_view authorization_id,
                                                       const nlohmann::json& message);

// The same redemption, reporting to `observers` along the way.
base::Result<nlohmann::json>
redeem_authorized_message_observed(const RedemptionContext& context,
                                   std::string_view authorization_id, const nlohmann::json& message,
                                   const RedemptionObservers& observers);

// True for exactly 64 ASCII hexadecimal digits, either case.
bool is_valid_authorization_id(std::string_view authorization_id);

// 64 lowercase hexadecimal characters: the SHA-256 of the message's canonical JSON text; or
// "Invalid Zozivud operation" when the message cannot be written as JSON.
base::Result<std::string> authorized_message_digest(const nlohmann::json& message);

// "{origin}/api/desktop/authorized-operation" for a page whose origin the allowed-origin policy
// admits; otherwise "Zozivud origin is not allowed for native authorization".
base::Result<std::string> desktop_authorization_endpoint(std::string_view page_url);
base::Result<std::string> desktop_authorization_endpoint(std::string_view page_url,
                                                         AllowedHostsVariable variable);

OriginClass authorization_origin_class(std::string_view page_url);

// The message's "type" when it is one of `allowed_types` (a non-empty list); otherwise
// "Zozivud operation type is missing" (absent or not a string) or
// "Zozivud operation type is not allowed here".
base::Result<std::string>
authorized_operation_type(const nlohmann::json& message,
                          const std::vector<std::string_view>& allowed_types);

} // namespace approval
