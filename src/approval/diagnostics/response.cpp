/*
 * Reads response header fields and body failures into small typed results and renders those as
 * versioned JSON records. The readers collect a header's values with values_of and keep missing,
 * repeated and unusable ones apart, so a bad header becomes a category and not an error.
 * read_challenge builds on the mitigation found earlier and adds the request id and the retry
 * time. json_read_snapshot sums up the cause chain of a failed body read in one word. The record
 * functions write what the readers decided and judge nothing anew.
 */
#include "approval/diagnostics/response.h"

#include <array>
#include <limits>

#include "approval/diagnostics/send.h"
#include "base/json_text.h"

namespace approval::diagnostics {

using approval::CauseChain;
using approval::CauseType;
using approval::JsonCategory;

namespace {

// Names are compared exactly, case included, so the fields must use the same spelling as the
// header constants. A field with an empty value still counts as present. The views point into the
// fields and must not outlive them.
std::vector<std::string_view> values_of(const HeaderFields& fields, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [field, value] : fields) {
        if (field == name)
            values.push_back(value);
    }
    return values;
}

bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_lower_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// "abc1::" repeated 1 to 3 times, then "abcde-0123456789012-0123456789ab".
bool has_request_id_form(std::string_view value) {
    constexpr std::size_t segment_length = 6;
    constexpr std::size_t tail_length = 32;
    if (value.size() < tail_length)
        return false;
    // Cannot underflow, because shorter values were refused above.
    const std::size_t prefix_length = value.size() - tail_length;
    // Accepts total lengths of 38, 44 and 50. A value of 44 has a prefix of 12, which is two
    // segments; a bare tail of 32 has none and is refused.
    if (prefix_length == 0 || prefix_length % segment_length != 0 ||
        prefix_length / segment_length > 3)
        return false;
    // The digit in a segment runs from 1 to 9, so "abc0::" does not fit.
    for (std::size_t at = 0; at < prefix_length; at += segment_length) {
        const std::string_view segment = value.substr(at, segment_length);
        if (!is_lower(segment[0]) || !is_lower(segment[1]) || !is_lower(segment[2]) ||
            segment[3] < '1' || segment[3] > '9' || segment[4] != ':' || segment[5] != ':')
            return false;
    }
    const std::string_view tail = value.substr(prefix_length);
    // Positions 0 to 4 are lower-case letters or digits, 5 and 19 hyphens, 6 to 18 digits, 20 to
    // 31 lower-case hex. The hyphen test must precede the digit range, which would otherwise claim
    // position 5.
    for (std::size_t index = 0; index < tail_length; ++index) {
        const char c = tail[index];
        bool fits = false;
        if (index < 5)
            fits = is_lower(c) || is_digit(c);
        else if (index == 5 || index == 19)
            fits = c == '-';
        else if (index < 19)
            fits = is_digit(c);
        else
            fits = is_lower_hex(c);
        if (!fits)
            return false;
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. The shift by 399 makes the division round down for
    // negative years as well.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // For 6 November the shifted month is 8: (153 * 8 + 2) / 5 is 245, plus 6 - 1 gives day 250.
    // The -3 wraps in unsigned arithmetic, but the sum comes out right.
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 6 November 1994: 4 * 146097
    // + 144155 - 719468 = 9075.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table; parse_http_date rules out 0 before it
// calls this.
int days_in_month(int year, int month) {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// The value of `count` ASCII digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    // The caller must make sure that the digits lie within the text. Signs and spaces give -1,
    // too.
    int value = 0;
    for (std::size_t index = at; index < at + count; ++index) {
        if (!is_digit(text[index]))
            return -1;
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// Appended to the JSON reader's name to form the kind of a read snapshot.
std::string_view category_suffix(JsonCategory category) {
    switch (category) {
    case JsonCategory::eof:
        return "_eof";
    case JsonCategory::syntax:
        return "_syntax";
    case JsonCategory::data:
        return "_data";
    case JsonCategory::io:
        break;
    }
    return "_io";
}

ChallengeCandidate::RetryAfter read_retry_after(const HeaderFields& fields,
                                                ChallengeCandidate& candidate) {
    const auto values = values_of(fields, retry_after_header);
    if (values.empty())
        return ChallengeCandidate::RetryAfter::absent;
    // Repeated headers are not weighed against each other, even if they agree.
    if (values.size() > 1)
        return ChallengeCandidate::RetryAfter::malformed;
    const std::string_view value = values.front();
    // Up to nine digits count as seconds, at most 999999999. A longer run of digits is then tried
    // as a date and ends as malformed.
    if (!value.empty() && value.size() <= 9) {
        std::uint64_t seconds = 0;
        bool all_digits = true;
        for (const char c : value) {
            all_digits = all_digits && is_digit(c);
            // For a character that is no digit this adds a meaningless amount, which does no harm:
            // the sum is used only if all were digits.
            seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (all_digits) {
            candidate.retry_after_seconds = seconds;
            return ChallengeCandidate::RetryAfter::seconds;
        }
    }
    if (const auto unix_seconds = parse_http_date(value)) {
        // Seconds become milliseconds, 784111777 giving 784111777000. A date in the past is kept
        // as it is.
        candidate.retry_after_unix_ms = *unix_seconds * 1000;
        return ChallengeCandidate::RetryAfter::http_date;
    }
    return ChallengeCandidate::RetryAfter::malformed;
}

} // namespace

std::string_view mitigation_name(Mitigation mitigation) {
    switch (mitigation) {
    case Mitigation::absent:
        return "absent";
    case Mitigation::challenge:
        return "challenge";
    case Mitigation::deny:
        return "deny";
    case Mitigation::rate_limit:
        return "rate_limit";
    case Mitigation::other:
        return "other";
    case Mitigation::unreadable:
        break;
    }
    return "unreadable";
}

std::string_view request_id_shape_name(RequestIdShape shape) {
    switch (shape) {
    case RequestIdShape::absent:
        return "absent";
    case RequestIdShape::valid:
        return "valid";
    case RequestIdShape::unrecognized:
        return "unrecognized";
    case RequestIdShape::unreadable:
        break;
    }
    return "unreadable";
}

Mitigation read_mitigation(const HeaderFields& fields) {
    const auto values = values_of(fields, mitigation_header);
    if (values.empty())
        return Mitigation::absent;
    if (values.size() > 1)
        return Mitigation::unreadable;
    const std::string_view value = values.front();
    // A space, a control character or a non-ASCII byte makes the value unreadable, so "rate limit"
    // is unreadable while an unknown word is other.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E)
            return Mitigation::unreadable;
    }
    // The match is case-sensitive: "Deny" ends as other, and so does an empty value, which passes
    // the loop above.
    if (value == "challenge")
        return Mitigation::challenge;
    if (value == "deny")
        return Mitigation::deny;
    if (value == "rate_limit")
        return Mitigation::rate_limit;
    return Mitigation::other;
}

RequestIdReading read_request_id(const HeaderFields& fields) {
    const auto values = values_of(fields, request_id_header);
    if (values.empty())
        return {RequestIdShape::absent, {}};
    if (values.size() > 1)
        return {RequestIdShape::unreadable, {}};
    const std::string_view value = values.front();
    // Unlike in the mitigation header, spaces and tabs are readable here; such a value fails the
    // form check later and is unrecognized.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte > 0x7E) && byte != '\t')
            return {RequestIdShape::unreadable, {}};
    }
    if (value.size() < 2 || value.size() > 96 || !has_request_id_form(value))
        return {RequestIdShape::unrecognized, {}};
    // Only this result carries the header's text; the other shapes leave the value empty, so
    // unexpected content does not reach the record.
    return {RequestIdShape::valid, std::string(value)};
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                                 "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, because all later reads use fixed positions within these 29
    // characters. Only GMT is accepted.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    // A field that is not all digits becomes -1, which the range checks below refuse.
    const int day = digits_at(text, 5, 2);
    const int year = digits_at(text, 12, 4);
    const int hour = digits_at(text, 17, 2);
    const int minute = digits_at(text, 20, 2);
    const int second = digits_at(text, 23, 2);
    // Stays 0 when no name matches, which is refused below before days_in_month could index with
    // it.
    int month = 0;
    for (std::size_t index = 0; index < months.size(); ++index) {
        if (text.substr(8, 3) == months[index])
            month = static_cast<int>(index) + 1;
    }
    // Second 60 would be a leap second, which Unix time cannot name.
    if (day < 1 || year < 1970 || month == 0 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || day > days_in_month(year, month))
        return std::nullopt;
    // Not negative, as the year is at least 1970, so the remainder below is a valid index. For 6
    // November 1994, (9075 + 4) % 7 is 0, a Sunday; a date with another weekday is refused.
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // 1970-01-01 was a Thursday.
    if (text.substr(0, 3) != weekdays[static_cast<std::size_t>((days + 4) % 7)])
        return std::nullopt;
    // In Unix seconds: 9075 * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777 for the example above.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<ChallengeCandidate> read_challenge(long status, approval::OriginClass origin_class,
                                                 Mitigation mitigation, const HeaderFields& fields,
                                                 std::chrono::system_clock::time_point now) {
    // A candidate needs all three: status 403, a mitigation that names a challenge, and one of
    // these two origin classes.
    if (status != 403 || mitigation != Mitigation::challenge ||
        (origin_class != approval::OriginClass::canonical_production &&
         origin_class != approval::OriginClass::localhost))
        return std::nullopt;
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 would turn into a huge number in the unsigned field.
    if (since_epoch < 0)
        return std::nullopt;

    ChallengeCandidate candidate;
    candidate.captured_at_ms = static_cast<std::uint64_t>(since_epoch);
    const auto ids = values_of(fields, request_id_header);
    if (ids.empty()) {
        candidate.request_id = ChallengeCandidate::RequestId::absent;
    } else {
        // Looser than read_request_id: 1 to 256 letters, digits, hyphens, dots, colons or
        // underscores. An id such as "req_42" is unrecognized there but present here. A repeated
        // header is invalid whatever its values.
        bool valid = ids.size() == 1 && !ids.front().empty() && ids.front().size() <= 256;
        for (const char c : ids.front()) {
            valid = valid && (is_lower(c) || is_digit(c) || (c >= 'A' && c <= 'Z') || c == '-' ||
                              c == '.' || c == ':' || c == '_');
        }
        candidate.request_id =
            valid ? ChallengeCandidate::RequestId::present : ChallengeCandidate::RequestId::invalid;
        if (valid)
            candidate.request_id_value = std::string(ids.front());
    }
    // Returns the kind and writes the matching seconds or Unix time into the candidate itself.
    candidate.retry_after = read_retry_after(fields, candidate);
    return candidate;
}

ResponseReadSnapshot json_read_snapshot(const CauseChain& causes, bool timed_out) {
    using approval::diagnostics::max_source_depth;
    ResponseReadSnapshot snapshot;
    snapshot.kind = "unclassified";
    // Levels beyond the limit are neither counted nor examined; the truncation flag tells that
    // there were more. An empty chain gives depth 0 and stays unclassified.
    snapshot.source_depth = std::min(causes.size(), max_source_depth);
    snapshot.source_chain_truncated = causes.size() > max_source_depth;
    bool classified_by_reader = false;
    bool classified = false;
    for (std::size_t index = 0; index < snapshot.source_depth; ++index) {
        const auto& level = causes[index];
        // The first JSON level decides, even after a body level has set "body_read". A chain of
        // body, then JSON eof therefore ends with the reader's name plus "_eof".
        if (level.type == CauseType::json && !classified_by_reader) {
            snapshot.kind =
                std::string(json_reader_name) + std::string(category_suffix(level.json_category));
            classified_by_reader = true;
            classified = true;
        } else if (level.type == CauseType::body && !classified) {
            snapshot.kind = "body_read";
            classified = true;
        }
    }
    // Overrides whatever the chain said; the observers send a timing only for this kind.
    if (timed_out)
        snapshot.kind = "timeout";
    return snapshot;
}

std::optional<ResponseReadClock>
ResponseReadClock::start(bool rejection_group, bool response_read_channel, bool timing_channel) {
    // The timing record is sent only along with a rejection and a read snapshot, so without all
    // three there is nothing to measure for.
    if (!rejection_group || !response_read_channel || !timing_channel)
        return std::nullopt;
    return ResponseReadClock{};
}

std::string response_rejection_record(const approval::Rejection& rejection,
                                      const RequestIdReading& request_id) {
    base::JsonRecord record;
    record.integer("version", 1)
        .integer("httpStatus", rejection.status)
        .text("approval", approval::approval_check_name(rejection.approval))
        .text("originClass", approval::origin_class_name(rejection.origin_class))
        .text("platform", "linux")
        .text("requestIdShape", request_id_shape_name(request_id.shape));
    // The key is present in both cases; null stands for every shape but valid, and requestIdShape
    // tells which one it was.
    if (request_id.shape == RequestIdShape::valid)
        record.text("requestId", request_id.value);
    else
        record.json("requestId", "null");
    return record.finish();
}

std::string response_mitigation_record(Mitigation mitigation) {
    return base::JsonRecord()
        .integer("version", 1)
        .text("mitigation", mitigation_name(mitigation))
        .finish();
}

std::string challenge_candidate_record(const ChallengeCandidate& candidate) {
    // The two nested objects are finished first and then embedded as ready JSON. Each has a
    // "kind", and a further key only where there is a value, as in
    // {"kind":"seconds","seconds":120}.
    base::JsonRecord request_id;
    switch (candidate.request_id) {
    case ChallengeCandidate::RequestId::absent:
        request_id.text("kind", "absent");
        break;
    case ChallengeCandidate::RequestId::invalid:
        request_id.text("kind", "invalid");
        break;
    case ChallengeCandidate::RequestId::present:
        request_id.text("kind", "present").text("value", candidate.request_id_value);
        break;
    }
    base::JsonRecord retry_after;
    switch (candidate.retry_after) {
    case ChallengeCandidate::RetryAfter::absent:
        retry_after.text("kind", "absent");
        break;
    case ChallengeCandidate::RetryAfter::seconds:
        retry_after.text("kind", "seconds")
            .unsigned_integer("seconds", candidate.retry_after_seconds);
        break;
    case ChallengeCandidate::RetryAfter::http_date:
        retry_after.text("kind", "http_date").integer("unixMs", candidate.retry_after_unix_ms);
        break;
    case ChallengeCandidate::RetryAfter::malformed:
        retry_after.text("kind", "malformed");
        break;
    }
    return base::JsonRecord()
        .integer("version", 1)
        .unsigned_integer("capturedAtMs", candidate.captured_at_ms)
        .json("requestId", request_id.finish())
        .json("retryAfter", retry_after.finish())
        .finish();
}

std::string response_read_snapshot_record(const ResponseReadSnapshot& snapshot) {
    return base::JsonRecord()
        .integer("version", 1)
        .text("kind", snapshot.kind)
        .unsigned_integer("sourceDepth", snapshot.source_depth)
        .boolean("sourceChainTruncated", snapshot.source_chain_truncated)
        .finish();
}

std::string response_read_timing_record(
    std::uint64_t headers_elapsed_ms, std::uint64_t read_elapsed_ms,
    const std::optional<approval::diagnostics::ConnectorPhaseSnapshot>& connector) {
    base::JsonRecord record;
    record.integer("version", 1)
        .unsigned_integer("headersElapsedMs", headers_elapsed_ms)
        .unsigned_integer("readElapsedMs", read_elapsed_ms);
    // Without a snapshot the key is left out, not set to null.
    if (connector)
        record.json("connector",
                    approval::diagnostics::connector_phase_snapshot_record(*connector));
    return record.finish();
}

} // namespace approval::diagnostics
