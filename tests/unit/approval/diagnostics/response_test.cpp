// How a rejected answer's headers and body failure are read: every header value the edge or a
// broken proxy may send becomes a shape, never an error.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <curl/curl.h>

#include "approval/cause_chain.h"
#include "approval/diagnostics/connector.h"
#include "approval/diagnostics/response.h"

using approval::CauseChain;
using approval::CauseLevel;
using approval::CauseType;
using approval::OriginClass;
using namespace approval::diagnostics;

namespace {

const std::string valid_id = "iad1::abcde-1700000000000-0123456789ab";

HeaderFields fields_of(std::initializer_list<std::pair<const char*, std::string>> list) {
    HeaderFields fields;
    for (const auto& [name, value] : list)
        fields.emplace_back(name, value);
    return fields;
}

} // namespace

TEST(ResponseDiagnostics, MitigationHeader) {
    const struct {
        HeaderFields fields;
        Mitigation expected;
    } cases[] = {
        {{}, Mitigation::absent},
        {fields_of({{"x-vercel-mitigated", "challenge"}}), Mitigation::challenge},
        {fields_of({{"x-vercel-mitigated", "deny"}}), Mitigation::deny},
        {fields_of({{"x-vercel-mitigated", "rate_limit"}}), Mitigation::rate_limit},
        {fields_of({{"x-vercel-mitigated", "Deny"}}), Mitigation::other},
        {fields_of({{"x-vercel-mitigated", ""}}), Mitigation::other},
        {fields_of({{"x-vercel-mitigated", "deny "}}), Mitigation::unreadable},
        {fields_of({{"x-vercel-mitigated", "d\xc3\xa9ny"}}), Mitigation::unreadable},
        {fields_of({{"x-vercel-mitigated", "deny"}, {"x-vercel-mitigated", "deny"}}),
         Mitigation::unreadable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_mitigation(c.fields), c.expected) << ::testing::PrintToString(c.fields);
}

TEST(ResponseDiagnostics, RequestIdHeader) {
    const struct {
        std::string value;
        RequestIdShape shape;
    } cases[] = {
        {valid_id, RequestIdShape::valid},
        {"cdg1::iad1::sfo1::abcde-1700000000000-0123456789ab", RequestIdShape::valid},
        {"cdg1::iad1::sfo1::hnd1::abcde-1700000000000-0123456789ab", RequestIdShape::unrecognized},
        {"abcde-1700000000000-0123456789ab", RequestIdShape::unrecognized}, // no segment
        {"iad0::abcde-1700000000000-0123456789ab", RequestIdShape::unrecognized},
        {"IAD1::abcde-1700000000000-0123456789ab", RequestIdShape::unrecognized},
        {"iad1::abcde-1700000000000-0123456789AB", RequestIdShape::unrecognized},
        {"iad1::abcde-170000000000-00123456789ab", RequestIdShape::unrecognized},
        {"iad1::abcde-1700000000000-0123456789ab ", RequestIdShape::unrecognized},
        {"x", RequestIdShape::unrecognized},
        {std::string(97, 'a'), RequestIdShape::unrecognized},
        {"iad1::abcde\t1700000000000-0123456789ab", RequestIdShape::unrecognized},
        {"iad1::abcd\xc3\xa9-1700000000000-0123456789ab", RequestIdShape::unreadable},
        {std::string("iad1::abcde-17\0000000000000-0123456789ab", 38), RequestIdShape::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto reading = read_request_id(fields_of({{"x-vercel-id", c.value}}));
        EXPECT_EQ(reading.shape, c.shape);
        EXPECT_EQ(reading.value, c.shape == RequestIdShape::valid ? c.value : "");
    }
    EXPECT_EQ(read_request_id({}).shape, RequestIdShape::absent);
    EXPECT_EQ(
        read_request_id(fields_of({{"x-vercel-id", valid_id}, {"x-vercel-id", valid_id}})).shape,
        RequestIdShape::unreadable);
}

TEST(ResponseDiagnostics, HttpDates) {
    const struct {
        const char* text;
        std::optional<std::int64_t> unix_seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},   // single-digit day
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt}, // RFC 850
        {"Sun Nov  6 08:49:37 1994", std::nullopt},       // asctime
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt}, // leap second
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt}, // before 1970
        {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt}, // no such day
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 08:4a:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_http_date(c.text), c.unix_seconds) << c.text;
}

TEST(ResponseDiagnostics, ChallengeCandidate) {
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    const auto challenged = [&](HeaderFields extra) {
        extra.emplace_back("x-vercel-mitigated", "challenge");
        return read_challenge(403, OriginClass::localhost, read_mitigation(extra), extra, now);
    };

    // Only a 403 challenge to the production origin or localhost is a candidate.
    const auto fields = fields_of({{"x-vercel-mitigated", "challenge"}});
    EXPECT_TRUE(
        read_challenge(403, OriginClass::canonical_production, Mitigation::challenge, fields, now));
    EXPECT_FALSE(
        read_challenge(403, OriginClass::other_allowed, Mitigation::challenge, fields, now));
    EXPECT_FALSE(read_challenge(403, OriginClass::unknown, Mitigation::challenge, fields, now));
    EXPECT_FALSE(read_challenge(429, OriginClass::localhost, Mitigation::challenge, fields, now));
    EXPECT_FALSE(read_challenge(403, OriginClass::localhost, Mitigation::deny, fields, now));
    EXPECT_FALSE(read_challenge(403, OriginClass::localhost, Mitigation::challenge, fields,
                                std::chrono::system_clock::time_point(std::chrono::seconds(-1))));

    EXPECT_EQ(challenge_candidate_record(*challenged({})),
              R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},)"
              R"("retryAfter":{"kind":"absent"}})");
    // An id the rejection receipt would not recognise is still present when its characters pass.
    EXPECT_EQ(challenge_candidate_record(
                  *challenged(fields_of({{"x-vercel-id", "a.b:C_d-4"}, {"retry-after", "0120"}}))),
              R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"present",)"
              R"("value":"a.b:C_d-4"},"retryAfter":{"kind":"seconds","seconds":120}})");
    EXPECT_EQ(challenge_candidate_record(
                  *challenged(fields_of({{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}}))),
              R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},)"
              R"("retryAfter":{"kind":"http_date","unixMs":784111777000}})");

    const struct {
        HeaderFields fields;
        ChallengeCandidate::RequestId request_id;
        ChallengeCandidate::RetryAfter retry_after;
        std::uint64_t seconds;
    } cases[] = {
        {fields_of({{"x-vercel-id", std::string(256, 'a')}, {"retry-after", "999999999"}}),
         ChallengeCandidate::RequestId::present, ChallengeCandidate::RetryAfter::seconds,
         999999999},
        {fields_of({{"x-vercel-id", std::string(257, 'a')}, {"retry-after", "1234567890"}}),
         ChallengeCandidate::RequestId::invalid, ChallengeCandidate::RetryAfter::malformed, 0},
        {fields_of({{"x-vercel-id", ""}, {"retry-after", ""}}),
         ChallengeCandidate::RequestId::invalid, ChallengeCandidate::RetryAfter::malformed, 0},
        {fields_of({{"x-vercel-id", "a b"}, {"retry-after", "-5"}}),
         ChallengeCandidate::RequestId::invalid, ChallengeCandidate::RetryAfter::malformed, 0},
        {fields_of({{"x-vercel-id", "a"},
                    {"x-vercel-id", "b"},
                    {"retry-after", "5"},
                    {"retry-after", "5"}}),
         ChallengeCandidate::RequestId::invalid, ChallengeCandidate::RetryAfter::malformed, 0},
        {fields_of({{"x-vercel-id", "\xff"}, {"retry-after", "Sun, 6 Nov 1994 08:49:37 GMT"}}),
         ChallengeCandidate::RequestId::invalid, ChallengeCandidate::RetryAfter::malformed, 0},
        {fields_of({{"retry-after", "Sunday, 06-Nov-94 08:49:37 GMT"}}),
         ChallengeCandidate::RequestId::absent, ChallengeCandidate::RetryAfter::malformed, 0},
    };
    for (const auto& c : cases) {
        const auto candidate = challenged(c.fields);
        ASSERT_TRUE(candidate);
        EXPECT_EQ(candidate->request_id, c.request_id) << ::testing::PrintToString(c.fields);
        EXPECT_EQ(candidate->retry_after, c.retry_after) << ::testing::PrintToString(c.fields);
        EXPECT_EQ(candidate->retry_after_seconds, c.seconds);
    }
}

TEST(ResponseDiagnostics, BodyFailureKinds) {
    const auto json_level = [](approval::JsonCategory category) {
        return CauseLevel::json_error(category);
    };
    const struct {
        const char* name;
        CauseChain chain;
        bool timed_out;
        ResponseReadSnapshot expected;
    } cases[] = {
        {"no source", {}, false, {"unclassified", 0, false}},
        {"not JSON", approval::json_failure_chain("<html>"), false, {"json_syntax", 1, false}},
        {"empty body", approval::json_failure_chain(""), false, {"json_eof", 1, false}},
        {"cut short",
         approval::json_failure_chain(R"({"approved":tr)"),
         false,
         {"json_eof", 1, false}},
        {"trailing text",
         approval::json_failure_chain(R"({"approved":true} x)"),
         false,
         {"json_syntax", 1, false}},
        {"nested too deep",
         approval::json_failure_chain(std::string(200, '[') + std::string(200, ']')),
         false,
         {"json_syntax", 1, false}},
        {"reset while reading",
         approval::body_failure_chain(CURLE_RECV_ERROR, ECONNRESET),
         false,
         {"body_read", 2, false}},
        {"time limit while reading",
         approval::body_failure_chain(CURLE_OPERATION_TIMEDOUT, 0),
         true,
         {"timeout", 2, false}},
        {"a JSON error below the body error decides",
         {CauseLevel::of(CauseType::body), json_level(approval::JsonCategory::io)},
         false,
         {"json_io", 2, false}},
        {"the first JSON error decides",
         {json_level(approval::JsonCategory::data), CauseLevel::of(CauseType::body),
          json_level(approval::JsonCategory::eof)},
         false,
         {"json_data", 3, false}},
        {"nine levels",
         CauseChain(9, CauseLevel::of(CauseType::request)),
         false,
         {"unclassified", 8, true}},
        {"JSON error at the ninth level",
         [&] {
             CauseChain chain(8, CauseLevel::of(CauseType::request));
             chain.push_back(json_level(approval::JsonCategory::syntax));
             return chain;
         }(),
         false,
         {"unclassified", 8, true}},
        {"time-out wins", approval::json_failure_chain("{"), true, {"timeout", 1, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_read_snapshot(c.chain, c.timed_out), c.expected);
    }
}

TEST(ResponseDiagnostics, RecordsKeepTheirMemberOrder) {
    approval::Rejection rejection;
    rejection.status = 403;
    rejection.origin_class = OriginClass::canonical_production;
    EXPECT_EQ(response_rejection_record(rejection, {RequestIdShape::valid, valid_id}),
              R"({"version":1,"httpStatus":403,"approval":"not_checked",)"
              R"("originClass":"canonical_production","platform":"linux",)"
              R"("requestIdShape":"valid","requestId":")" +
                  valid_id + R"("})");
    EXPECT_EQ(response_mitigation_record(Mitigation::rate_limit),
              R"({"version":1,"mitigation":"rate_limit"})");
    EXPECT_EQ(response_read_snapshot_record({"json_eof", 1, false}),
              R"({"version":1,"kind":"json_eof","sourceDepth":1,"sourceChainTruncated":false})");
    EXPECT_EQ(response_read_timing_record(12, 7988, std::nullopt),
              R"({"version":1,"headersElapsedMs":12,"readElapsedMs":7988})");
    using approval::diagnostics::ConnectorPhase;
    EXPECT_EQ(response_read_timing_record(12, 7988, {{ConnectorPhase::multiple, 2, std::nullopt}}),
              R"({"version":1,"headersElapsedMs":12,"readElapsedMs":7988,"connector":)"
              R"({"version":1,"phase":"multiple","attempts":2,"elapsedMs":null}})");
}
