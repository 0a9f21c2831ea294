/*
 * Asks the service whether a page's operation may run and returns the message that was approved.
 * The public redemption functions lead into one internal routine, which checks the id and message,
 * digests a stripped copy, derives the endpoint from the page's origin, posts id and digest, and
 * then judges the answer. Each step ends the redemption with its own fixed text, so later steps
 * can rely on what earlier ones established. The observers only receive reports along the way.
 * Nothing is kept between calls; the allowed hosts and the page URL are read afresh for each
 * redemption.
 */
#include "approval/authorization.h"

#include <cassert>

#include <nlohmann/json.hpp>

#include "approval/http_exchange.h"
#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/url.h"
#include "config/build_settings.h"

namespace approval {

namespace {

using nlohmann::json;

// The error texts, in the order of the checks.
constexpr const char* invalid_authorization_text = "Invalid Zozivud operation authorization";
// Covers both a message that is not an object and one that cannot be written as canonical JSON.
constexpr const char* invalid_operation_text = "Invalid Zozivud operation";
constexpr const char* origin_unavailable_text = "Zozivud origin is unavailable";
constexpr const char* origin_not_allowed_text =
    "Zozivud origin is not allowed for native authorization";
constexpr const char* client_unavailable_text = "Zozivud authorization client unavailable";
constexpr const char* authorization_unavailable_text =
    "Zozivud operation authorization unavailable";
constexpr const char* not_authorized_text = "Zozivud operation was not authorized";
// Used when the body could not be read or parsed; a readable answer that does not approve gets the
// text for a refused operation instead.
constexpr const char* invalid_response_text = "Invalid Zozivud authorization response";
constexpr const char* type_missing_text = "Zozivud operation type is missing";
constexpr const char* type_not_allowed_text = "Zozivud operation type is not allowed here";

// Starts with the slash because it is appended directly to the origin.
constexpr std::string_view endpoint_path = "/api/desktop/authorized-operation";

// Compares fixed ASCII ranges, so neither the locale nor a negative char value affects the result.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A callback that is set replaces the environment entirely: when it returns std::nullopt, that is
// the answer and the environment is not consulted.
std::optional<std::string> allowed_hosts_variable(const RedemptionContext& context) {
    if (context.allowed_hosts_variable)
        return context.allowed_hosts_variable();
    return read_allowed_hosts_variable();
}

// Which approval check `response` fails, or std::nullopt when it approves: only an object
// whose "approved" member is the JSON value true does.
std::optional<ApprovalCheck> approval_failure(const json& response) {
    if (!response.is_object())
        return ApprovalCheck::missing;
    const auto member = response.find("approved");
    if (member == response.end())
        return ApprovalCheck::missing;
    // No conversion is attempted: "approved" given as 1, "true" or null is present but of the
    // wrong type, and so does not approve.
    if (!member->is_boolean())
        return ApprovalCheck::invalid_type;
    if (!member->get<bool>())
        return ApprovalCheck::approved_false;
    return std::nullopt;
}

base::Result<json> redeem(const RedemptionContext& context, std::string_view authorization_id,
                          const json& message, const RedemptionObservers& observers) {
    // This check also lets the id go into the request body below without escaping.
    if (!is_valid_authorization_id(authorization_id))
        return base::fail(invalid_authorization_text);
    // Must come before the erase calls, since erasing by key throws on a JSON value that is not an
    // object.
    if (!message.is_object())
        return base::fail(invalid_operation_text);

    // Both members describe how the page delivers the operation, not the operation itself, so
    // the service digests the message without them; members of those names deeper down stay.
    json approved_message = message;
    approved_message.erase("authorizationId");
    approved_message.erase("operationChannel");
    // Taken from the same stripped copy that is returned at the end, so what the caller runs is
    // what the digest covered.
    const std::string digest = KESH_TRY(authorized_message_digest(approved_message));

    const std::optional<std::string> page_url =
        context.current_page_url ? context.current_page_url() : std::nullopt;
    if (!page_url)
        return base::fail(origin_unavailable_text);
    const auto variable = allowed_hosts_variable(context);
    const std::string endpoint = KESH_TRY(desktop_authorization_endpoint(
        *page_url, variable ? AllowedHostsVariable(*variable) : std::nullopt));
    // Worked out before the exchange because reports of a failed send and of a rejection both
    // carry it.
    const OriginClass origin_class = authorization_origin_class(*page_url);

    // Both values are plain hexadecimal, so the body needs no escaping.
    const std::string request_body = std::string(R"({"digest":")") + digest + R"(","id":")" +
                                     std::string(authorization_id) + R"("})";
    ExchangeOutcome outcome = post_json(endpoint, request_body, observers);

    // Reports the rejection first, then picks the text: json_error yields the invalid-response
    // text, every other check the not-authorized one. The observer can thus tell "approved": false
    // from a missing member, while the page sees the same text for both.
    const auto reject = [&](ApprovalCheck approval,
                            std::optional<BodyReadFailure> body_failure) -> base::Error {
        if (observers.on_rejection)
            observers.on_rejection(
                Rejection{outcome.status, approval, std::move(body_failure), origin_class});
        return base::fail(approval == ApprovalCheck::json_error ? invalid_response_text
                                                                : not_authorized_text);
    };

    // Only body_received leaves the switch and goes on to parsing; the other stages return here.
    switch (outcome.stage) {
    case ExchangeStage::client_unavailable:
        return base::fail(client_unavailable_text);
    // No answer came, so this goes to on_send_failure and not to on_rejection.
    case ExchangeStage::send_failed:
        if (observers.on_send_failure)
            observers.on_send_failure(outcome.send_failure, origin_class);
        return base::fail(authorization_unavailable_text);
    // The status alone decided, so the approval member was never looked at.
    case ExchangeStage::status_rejected:
        return reject(ApprovalCheck::not_checked, std::nullopt);
    case ExchangeStage::body_failed:
        return reject(ApprovalCheck::json_error, outcome.body_failure);
    case ExchangeStage::body_received:
        break;
    }

    auto response = base::parse_json(outcome.body);
    if (!response) {
        // Taken before the cause chain is built, because that reads the body a second time and
        // would shift the instant.
        const auto failed_at = std::chrono::steady_clock::now();
        // client_code stays 0 and timed_out false: the transfer itself succeeded and only the
        // parsing failed.
        BodyReadFailure failure;
        failure.detail = response.error();
        failure.read_started = outcome.headers_arrived;
        failure.failed_at = failed_at;
        // Only an observer reads the chain; a plain redemption does not pay for it.
        if (observers.on_rejection)
            failure.causes = json_failure_chain(outcome.body);
        return reject(ApprovalCheck::json_error, std::move(failure));
    }
    // The body was valid JSON, so no body failure is attached. For example, [] gives missing and
    // {"approved":"yes"} gives invalid_type.
    if (const auto failure = approval_failure(*response))
        return reject(*failure, std::nullopt);

    // Reached only after every check has passed, so a refused operation does not count as
    // activity.
    if (context.touch_keep_awake)
        context.touch_keep_awake();
    return approved_message;
}

} // namespace

// Without a default label, a compiler can warn when a new enumerator is not handled; the return
// after the switch covers unknown and any value outside the enumeration.
std::string_view origin_class_name(OriginClass origin_class) {
    switch (origin_class) {
    case OriginClass::canonical_production:
        return "canonical_production";
    case OriginClass::localhost:
        return "localhost";
    case OriginClass::other_allowed:
        return "other_allowed";
    case OriginClass::unknown:
        break;
    }
    return "unknown";
}

std::string_view approval_check_name(ApprovalCheck check) {
    switch (check) {
    case ApprovalCheck::not_checked:
        return "not_checked";
    case ApprovalCheck::json_error:
        return "json_error";
    case ApprovalCheck::approved_false:
        return "approved_false";
    case ApprovalCheck::missing:
        return "missing";
    case ApprovalCheck::invalid_type:
        break;
    }
    return "invalid_type";
}

base::Result<nlohmann::json> redeem_authorized_message(const RedemptionContext& context,
                                                       std::string_view authorization_id,
                                                       const nlohmann::json& message) {
    // Default-constructed observers hold empty functions, which redeem tests before calling.
    return redeem(context, authorization_id, message, RedemptionObservers{});
}

base::Result<nlohmann::json>
redeem_authorized_message_observed(const RedemptionContext& context,
                                   std::string_view authorization_id, const nlohmann::json& message,
                                   const RedemptionObservers& observers) {
    return redeem(context, authorization_id, message, observers);
}

bool is_valid_authorization_id(std::string_view authorization_id) {
    if (authorization_id.size() != 64)
        return false;
    for (const char c : authorization_id) {
        if (!is_hex_digit(c))
            return false;
    }
    return true;
}

base::Result<std::string> authorized_message_digest(const nlohmann::json& message) {
    // The writer's own error is dropped in favour of the fixed text.
    const auto text = base::write_canonical_json(message);
    if (!text)
        return base::fail(invalid_operation_text);
    return base::sha256_hex(*text);
}

base::Result<std::string> desktop_authorization_endpoint(std::string_view page_url) {
    // Read on each call and not cached, so a change to the variable takes effect at the next
    // check.
    const auto variable = read_allowed_hosts_variable();
    return desktop_authorization_endpoint(page_url, variable ? AllowedHostsVariable(*variable)
                                                             : std::nullopt);
}

base::Result<std::string> desktop_authorization_endpoint(std::string_view page_url,
                                                         AllowedHostsVariable variable) {
    // A URL that cannot be parsed gets the same text as an origin the policy refuses.
    const auto url = base::Url::parse(page_url);
    if (!url)
        return base::fail(origin_not_allowed_text);
    // The endpoint always lies on the page's own origin, and only on one the policy admits.
    const std::string origin = url->origin();
    if (!validate_origin(origin, variable))
        return base::fail(origin_not_allowed_text);
    // Nothing of the page's own path or query survives: a page at /work?tab=2 still leads to
    // /api/desktop/authorized-operation on its origin.
    return origin + std::string(endpoint_path);
}

// Classifies without consulting the origin policy; other_allowed holds in redeem because the
// endpoint check has already passed there. Localhost matches under any scheme and port, while the
// production host over plain http is other_allowed.
OriginClass authorization_origin_class(std::string_view page_url) {
    const auto url = base::Url::parse(page_url);
    if (!url || !url->host() || url->host()->empty())
        return OriginClass::unknown;
    const std::string& host = *url->host();
    if (host == "localhost")
        return OriginClass::localhost;
    // Only the production host reached over https on its default port is the canonical page.
    if (url->scheme() == "https" && !url->port() &&
        host == config::build_settings::production_host())
        return OriginClass::canonical_production;
    return OriginClass::other_allowed;
}

base::Result<std::string>
authorized_operation_type(const nlohmann::json& message,
                          const std::vector<std::string_view>& allowed_types) {
    // Compiled out under NDEBUG; an empty list then matches nothing, so every string type is
    // refused.
    assert(!allowed_types.empty());
    if (!message.is_object())
        return base::fail(type_missing_text);
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return base::fail(type_missing_text);
    // The is_string check above is what keeps get_ref from throwing. The comparison is exact and
    // case-sensitive.
    const auto& text = type->get_ref<const std::string&>();
    for (const std::string_view allowed : allowed_types) {
        if (text == allowed)
            return text;
    }
    return base::fail(type_not_allowed_text);
}

} // namespace approval
