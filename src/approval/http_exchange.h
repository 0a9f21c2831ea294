#pragma once
// The one HTTP exchange of a redemption: a fresh libcurl client per call, one POST of the
// request body with "Content-Type: application/json", an 8 s limit over the whole exchange,
// redirects not followed. It reports how far the exchange came; the redemption decides.

#include <chrono>
#include <string>

#include "approval/authorization.h"

namespace approval {

inline constexpr std::chrono::milliseconds authorization_exchange_limit{8000};

enum class ExchangeStage {
    client_unavailable, // the client could not be built
    send_failed,        // no final response headers arrived (refused, reset, TLS, time-out …)
    status_rejected,    // a status outside 200..299; the body was not read
    body_failed,        // a 2xx status, but the body could not be read whole
    body_received,      // a 2xx status and the whole body
};

struct ExchangeOutcome {
    ExchangeStage stage = ExchangeStage::client_unavailable;
    long status = 0;
    std::string body;
    SendFailure send_failure;     // for send_failed
    BodyReadFailure body_failure; // for body_failed
    std::chrono::steady_clock::time_point send_started;
    std::chrono::steady_clock::time_point headers_arrived;
};

ExchangeOutcome post_json(const std::string& endpoint, const std::string& body,
                          const RedemptionObservers& observers);

} // namespace approval
