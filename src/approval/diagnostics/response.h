#pragma once
// What the authorization service's answer showed when it did not approve: the status, which
// approval check failed, what the hosting provider's edge said about the request (its request
// id, whether it mitigated the request, a possible challenge with its retry hint), what went
// wrong while reading the body, and how long headers and body took. The headers come from
// outside, so every reader here answers a shape ("absent", "unreadable", "malformed", …) for
// values that are missing, repeated, oversized or not plain ASCII; none of them fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approval/authorization.h"
#include "approval/cause_chain.h"
#include "approval/diagnostics/connector.h"

namespace approval::diagnostics {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view request_id_header = "x-vercel-id";
inline constexpr std::string_view mitigation_header = "x-vercel-mitigated";
inline constexpr std::string_view retry_after_header = "retry-after";

enum class Mitigation { absent, challenge, deny, rate_limit, other, unreadable };
std::string_view mitigation_name(Mitigation mitigation);

enum class RequestIdShape { absent, valid, unrecognized, unreadable };
std::string_view request_id_shape_name(RequestIdShape shape);

struct RequestIdReading {
    RequestIdShape shape = RequestIdShape::absent;
    std::string value; // when valid
    bool operator==(const RequestIdReading&) const = default;
};

Mitigation read_mitigation(const HeaderFields& fields);
RequestIdReading read_request_id(const HeaderFields& fields);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT", exactly 29 bytes, the right weekday, no leap
// second, not before 1970) as Unix seconds; every other form, the obsolete ones included, is
// nothing.
std::optional<std::int64_t> parse_http_date(std::string_view text);

struct ChallengeCandidate {
    std::uint64_t captured_at_ms = 0;
    enum class RequestId { absent, invalid, present } request_id = RequestId::absent;
    std::string request_id_value;
    enum class RetryAfter {
        absent,
        seconds,
        http_date,
        malformed
    } retry_after = RetryAfter::absent;
    std::uint64_t retry_after_seconds = 0;
    std::int64_t retry_after_unix_ms = 0;
    bool operator==(const ChallengeCandidate&) const = default;
};

// A candidate only for a 403 with the mitigation "challenge" to a page on the production origin
// or localhost, captured at the wall-clock instant `now`.
std::optional<ChallengeCandidate> read_challenge(long status, approval::OriginClass origin_class,
                                                 Mitigation mitigation, const HeaderFields& fields,
                                                 std::chrono::system_clock::time_point now);

// The JSON reader's short name, which begins its four category kinds ("json_eof", …).
inline constexpr std::string_view json_reader_name = "json";

struct ResponseReadSnapshot {
    std::string kind;
    std::size_t source_depth = 0;
    bool source_chain_truncated = false;
    bool operator==(const ResponseReadSnapshot&) const = default;
};

// The body error's kind: the first JSON reader error's category, else "body_read" when the
// client's body error is in the chain, else "unclassified"; "timeout" whenever the client
// reports a time-out.
ResponseReadSnapshot json_read_snapshot(const approval::CauseChain& causes, bool timed_out);

// Runs only when the page asked for the rejection records and for both read records.
struct ResponseReadClock {
    bool holds_tracker = false;
    static std::optional<ResponseReadClock> start(bool rejection_group, bool response_read_channel,
                                                  bool timing_channel);
};

// The records, as their channels carry them.
std::string response_rejection_record(const approval::Rejection& rejection,
                                      const RequestIdReading& request_id);
std::string response_mitigation_record(Mitigation mitigation);
std::string challenge_candidate_record(const ChallengeCandidate& candidate);
std::string response_read_snapshot_record(const ResponseReadSnapshot& snapshot);
std::string response_read_timing_record(
    std::uint64_t headers_elapsed_ms, std::uint64_t read_elapsed_ms,
    const std::optional<approval::diagnostics::ConnectorPhaseSnapshot>& connector);

} // namespace approval::diagnostics
