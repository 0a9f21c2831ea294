// The diagnostic receipts of a redemption against real loopback endpoints that fail in each way
// the page wants told apart: a refused port, a silent server, plain HTTP spoken to as TLS, an
// edge's 403 challenge, a redirect, a body that stalls. Every failure is redeemed with all
// channels, with some and with none: the records on each channel are compared whole, and the
// outcome must be the same text whatever was observed.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/authorization.h"
#include "approval/diagnostics/observers.h"
#include "approval/http_exchange.h"
#include "support/line_process.h"

using approval::diagnostics::DiagnosticChannel;
using nlohmann::json;

namespace {

// Each redemption in this file passes this same id. It appears in no expected record, so an id
// that leaked into a diagnostic would fail the comparison.
const std::string authorization_id(64, 'c');

// The loopback endpoints (support/failing_authorization_server.py), one port per mode, all in
// one server process.
class FailingServers {
public:
    // Blocks until the server has named the port of each mode, so page() can be called as soon as
    // the object exists. If the process did not start, the port map stays empty and page() falls
    // back to port 0.
    explicit FailingServers(const std::vector<std::string>& modes)
        : m_process("python3", arguments(modes), "server") {
        if (!m_process.running())
            return;
        // The server prints one "PORT mode number" line per endpoint and then READY. For "PORT
        // silent 40123" the space is found at index 11, so characters 5 to 10 give the key
        // "silent" and the rest from index 12 gives "40123".
        while (true) {
            const std::string line = m_process.read_line();
            if (line == "READY")
                break;
            // Any other line fails the test and ends the loop, so unexpected output cannot keep
            // the constructor reading. ADD_FAILURE is used because the ASSERT macros return from
            // the function, which a constructor does not allow.
            if (!line.starts_with("PORT ")) {
                ADD_FAILURE() << "server did not report its ports: " << line;
                break;
            }
            const std::size_t space = line.find(' ', 5);
            m_ports[line.substr(5, space - 5)] = line.substr(space + 1);
        }
    }
    // The destructor stops the server process, so one object alone may own it.
    FailingServers(const FailingServers&) = delete;
    FailingServers& operator=(const FailingServers&) = delete;
    ~FailingServers() { (void)m_process.stop(); }

    // A page on the origin of the endpoint that fails as `mode` says.
    std::string page(const std::string& scheme, const std::string& mode) const {
        // An unknown mode gives port 0, on which no server can listen. The redemption then fails
        // and shows up as a mismatch, rather than as an exception here. The host is spelled
        // localhost because the expected records carry that origin class.
        const auto found = m_ports.find(mode);
        return scheme + "://localhost:" + (found == m_ports.end() ? "0" : found->second) + "/agent";
    }

private:
    // Static because it runs in the initializer of m_process, before the object is complete.
    static std::vector<std::string> arguments(const std::vector<std::string>& modes) {
        std::vector<std::string> arguments = {
            KESH_SOURCE_DIR "/tests/integration/support/failing_authorization_server.py",
            "--modes"};
        arguments.insert(arguments.end(), modes.begin(), modes.end());
        return arguments;
    }

    test_support::LineProcess m_process;
    // Mode name to port, kept as text because it is only pasted into URLs.
    std::map<std::string, std::string> m_ports;
};

// A loopback port on which nothing listens.
std::string closed_port() {
    return std::to_string(test_support::closed_loopback_port());
}

using ChannelSet = std::set<DiagnosticChannel>;
// Records per channel, in the order sent, with durations and instants masked as "#".
using Records = std::map<DiagnosticChannel, std::vector<std::string>>;

// The io channel is listed although no expectation below contains it: a record sent there would
// add a key to the map and fail the comparison.
const ChannelSet all_channels = {
    DiagnosticChannel::authorization,
    DiagnosticChannel::cause,
    DiagnosticChannel::response,
    DiagnosticChannel::mitigation,
    DiagnosticChannel::challenge,
    DiagnosticChannel::transport,
    DiagnosticChannel::io,
    DiagnosticChannel::connector,
    DiagnosticChannel::response_read,
    DiagnosticChannel::response_read_timing,
};

// What one redemption left behind. Whole comparisons use the masked records, while checks on
// durations need the raw ones.
struct Observed {
    std::string error; // empty on approval
    Records records;
    std::vector<std::string> raw; // every record unmasked, in the order sent
};

// Replaces only the number after the four named members: "elapsedMs":8003 becomes "elapsedMs":#,
// while httpStatus and sourceDepth keep their values. The result is no longer valid JSON. The
// pattern is built once and only read afterwards, so redemptions on several threads can share it.
std::string masked(const std::string& record) {
    static const std::regex durations(
        R"re("(elapsedMs|headersElapsedMs|readElapsedMs|capturedAtMs)":\d+)re");
    return std::regex_replace(record, durations, "\"$1\":#");
}

// Runs one redemption with a sender for each requested channel and none for the others, then
// returns a copy of what the senders collected together with the outcome.
Observed redeem(const std::string& page_url, const ChannelSet& channels,
                bool include_timing_connector = false) {
    // The senders share ownership of the log and its mutex with this function, so a sender that is
    // kept beyond the return still writes to live memory.
    auto observed = std::make_shared<Observed>();
    auto lock = std::make_shared<std::mutex>();
    approval::diagnostics::DiagnosticChannels senders;
    for (const DiagnosticChannel channel : channels) {
        senders[channel] = [observed, lock, channel](std::string text) {
            // One lock covers both containers, so raw keeps the order of sending across channels
            // even if records arrive from different threads.
            std::lock_guard guard(*lock);
            // Must come before the next line, which moves the text away. The index also creates
            // the channel's entry, so a channel that sent nothing has no key at all.
            observed->records[channel].push_back(masked(text));
            observed->raw.push_back(std::move(text));
        };
    }
    senders.include_response_read_timing_connector = include_timing_connector;

    approval::RedemptionContext context;
    context.current_page_url = [page_url] { return std::optional<std::string>(page_url); };
    // Reports the variable as unset, so a value in the environment of the test run cannot enter
    // through this callback.
    context.allowed_hosts_variable = [] { return std::optional<std::string>(); };
    const auto result = approval::redeem_authorized_message_observed(
        context, authorization_id, json{{"type", "command"}, {"command", "true"}},
        approval::diagnostics::diagnostic_observers(std::move(senders)));
    // Held until the returned copy has been made, because a sender could still be appending to the
    // same object.
    std::lock_guard guard(*lock);
    observed->error = result.ok() ? "" : result.error();
    return *observed;
}

// One failure kind, redeemed with every channel, with `some` and with none, all at once (the
// time-outs then cost one wait, not several).
struct Variant {
    ChannelSet channels;
    // Asks for a connector object inside the read timing record. The flag alone is not enough: the
    // stalled body test sets it without the connector channel and expects no such object.
    bool include_timing_connector = false;
    // Compared as a whole map: a channel that should stay quiet must be left out, since an entry
    // with an empty list would not be equal to a missing one.
    Records expected;
};

// Redeemed with no channel at all: nothing is sent, and the outcome stays the same.
const Variant no_channels = {{}, false, {}};

struct FailureKind {
    std::string name;
    std::string page_url;
    // Stored once per kind and not per variant, which is how the tests demand the same outcome
    // whichever channels are observed.
    std::string error;
    std::vector<Variant> variants;
};

// Starts each variant of each kind on its own thread, then collects them so that results[k][v]
// belongs to kinds[k].variants[v]. The tasks refer to elements of the caller's vector, which has
// to stay unchanged until this returns.
std::vector<std::vector<Observed>> redeem_all(const std::vector<FailureKind>& kinds) {
    std::vector<std::vector<std::future<Observed>>> pending;
    for (const auto& kind : kinds) {
        auto& futures = pending.emplace_back();
        // The async policy is required: with the default one the library may defer a task until
        // get(), and the three variants of the silent server could then take three time-outs of 8
        // s in a row instead of one.
        for (const auto& variant : kind.variants)
            futures.push_back(std::async(std::launch::async, [&kind, &variant] {
                return redeem(kind.page_url, variant.channels, variant.include_timing_connector);
            }));
    }
    std::vector<std::vector<Observed>> results;
    // Waits in the order of launching, not of finishing, which keeps the indices aligned. An
    // exception thrown in a redemption comes out of get() here.
    for (auto& futures : pending) {
        auto& observed = results.emplace_back();
        for (auto& future : futures)
            observed.push_back(future.get());
    }
    return results;
}

// Expects results in the shape redeem_all builds. The checks are not fatal, so one wrong variant
// does not hide the others; the trace counts from zero, so "silent server, variant 1" is its
// second entry.
void expect_matches(const std::vector<FailureKind>& kinds,
                    const std::vector<std::vector<Observed>>& results) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        for (std::size_t v = 0; v < kinds[k].variants.size(); ++v) {
            SCOPED_TRACE(kinds[k].name + ", variant " + std::to_string(v));
            const Observed& observed = results[k][v];
            EXPECT_EQ(observed.error, kinds[k].error);
            EXPECT_EQ(observed.records, kinds[k].variants[v].expected);
        }
    }
}

// Takes a raw record, since a masked one does not parse. A missing member throws, which the test
// framework reports as a failure.
std::uint64_t member_of(const std::string& record, const char* key) {
    return json::parse(record).at(key).get<std::uint64_t>();
}

// The three outcomes a failure can have here: this one when an answer arrived and did not approve,
// the next when no answer arrived, and the last when a 200 answer had a body that could not be
// read as JSON in time.
const std::string not_authorized = "Zozivud operation was not authorized";
const std::string unavailable = "Zozivud operation authorization unavailable";
const std::string invalid_response = "Invalid Zozivud authorization response";

// Expected back unchanged in the 403 and redirect records, so the server script has to send
// exactly this text.
const std::string valid_request_id = "iad1::fra1::abcde-1700000000000-0123456789ab";

// The records that recur across the failure kinds.
std::string send_record(bool timeout, bool connect) {
    // Only the two flags vary between the send failures: send_record(true, false) is the time-out
    // on an open connection. The platform is fixed in the text, so the comparison holds only where
    // linux is reported.
    return std::string(R"({"version":1,"timeout":)") + (timeout ? "true" : "false") +
           R"(,"connect":)" + (connect ? "true" : "false") +
           R"(,"request":true,"elapsedMs":#,"originClass":"localhost","platform":"linux"})";
}
// The phase tells how far the connection got. A failed TLS handshake is "failed" just like a
// refused port, although its TCP port accepts connections; the silent server is "connected".
std::string connector_record(const std::string& phase) {
    return R"({"version":1,"phase":")" + phase + R"(","attempts":1,"elapsedMs":#})";
}
const std::string mitigation_absent = R"({"version":1,"mitigation":"absent"})";

} // namespace

// None of these three gets an answer, so the response and mitigation channels stay quiet even when
// observed. The refused port is known by connection_refused, the silent server by its timeout flag
// and connected phase, and the TLS mismatch by nativeTlsSource.
TEST(AuthorizationDiagnostics, SendFailuresAreToldApartByTheirCauses) {
    // The approved endpoint speaks plain HTTP and is addressed as https below. The refused port
    // needs no server.
    FailingServers servers({"silent", "approved"});

    // The second variant of each kind observes only part of the channels, and must receive the
    // same records there as the full set does. The cause record is coarser than the transport one:
    // a refused port is "other" in the first and connection_refused in the second.
    const std::vector<FailureKind> kinds = {
        {"refused port",
         "http://localhost:" + closed_port() + "/agent",
         unavailable,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::authorization, {send_record(false, true)}},
               {DiagnosticChannel::cause,
                {R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})"}},
               {DiagnosticChannel::transport,
                {R"({"version":1,"ioKindDetail":"connection_refused","nativeTlsSource":false,)"
                 R"("sourceDepth":2,"sourceChainTruncated":false})"}},
               {DiagnosticChannel::connector, {connector_record("failed")}}}},
             {{DiagnosticChannel::transport, DiagnosticChannel::response},
              false,
              {{DiagnosticChannel::transport,
                {R"({"version":1,"ioKindDetail":"connection_refused","nativeTlsSource":false,)"
                 R"("sourceDepth":2,"sourceChainTruncated":false})"}}}},
             no_channels,
         }},
        {"silent server",
         servers.page("http", "silent"),
         unavailable,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::authorization, {send_record(true, false)}},
               {DiagnosticChannel::cause,
                {R"({"version":1,"ioKind":"not_exposed","sourceDepth":1,)"
                 R"("sourceChainTruncated":false})"}},
               {DiagnosticChannel::transport,
                {R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":false,)"
                 R"("sourceDepth":1,"sourceChainTruncated":false})"}},
               {DiagnosticChannel::connector, {connector_record("connected")}}}},
             {{DiagnosticChannel::connector},
              false,
              {{DiagnosticChannel::connector, {connector_record("connected")}}}},
             no_channels,
         }},
        {"plain HTTP spoken to as TLS",
         servers.page("https", "approved"),
         unavailable,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::authorization, {send_record(false, true)}},
               {DiagnosticChannel::cause,
                {R"({"version":1,"ioKind":"not_exposed","sourceDepth":2,)"
                 R"("sourceChainTruncated":false})"}},
               {DiagnosticChannel::transport,
                {R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":true,)"
                 R"("sourceDepth":2,"sourceChainTruncated":false})"}},
               {DiagnosticChannel::connector, {connector_record("failed")}}}},
             {{DiagnosticChannel::authorization, DiagnosticChannel::mitigation},
              false,
              {{DiagnosticChannel::authorization, {send_record(false, true)}}}},
             no_channels,
         }},
    };
    const auto results = redeem_all(kinds);
    expect_matches(kinds, results);

    // The silent server was given the whole time-out before the send counted as failed (the
    // record says it timed out; this says it was not cut short). The HTTP library times the
    // exchange on a clock of its own, which runs at the hardware's rate while ours is slewed to
    // the network time (up to 0.05 % apart), and each side rounds to whole milliseconds: its
    // time-out may end a few milliseconds before ours counts the full 8 s. A send cut short for
    // another reason ends seconds earlier.
    const auto& silent_records = results[1][0].records;
    // The indices mean the silent server with all channels, so reordering the kinds or their
    // variants would point this at another redemption.
    ASSERT_EQ(silent_records.count(DiagnosticChannel::authorization), 1u);
    const auto& raw = results[1][0].raw;
    // The first record sent has to be one that carries elapsedMs, because member_of throws on any
    // other.
    ASSERT_FALSE(raw.empty());
    const auto limit = static_cast<std::uint64_t>(approval::authorization_exchange_limit.count());
    // One percent of tolerance: with a limit of 8000 ms, 80 ms are taken off and 7920 ms is the
    // least that passes.
    EXPECT_GE(member_of(raw.front(), "elapsedMs"), limit - limit / 100);
    // Wide enough for a slow machine, yet it still catches a wrong unit: 8 s counted in
    // microseconds would be 8000000.
    EXPECT_LE(member_of(raw.front(), "elapsedMs"), 60000u);
}

// Here an answer does arrive, so the channels about sending and connecting stay quiet. A challenge
// record is expected only where the mitigation reads "challenge"; the 403 with unreadable headers
// sends none.
TEST(AuthorizationDiagnostics, RejectedAnswersReportWhatTheEdgeSaid) {
    FailingServers servers(
        {"challenge", "odd_headers", "redirect", "not_json", "approved_false", "approved"});

    // Shared by two variants, which must receive the identical text. The approval is "not_checked"
    // because the body is only judged when the status is 200.
    const std::string challenged_rejection =
        R"({"version":1,"httpStatus":403,"approval":"not_checked","originClass":"localhost",)"
        R"("platform":"linux","requestIdShape":"valid","requestId":")" +
        valid_request_id + R"("})";
    // The redirect is reported with its own status 302, so it was not followed. The request id is
    // given only when its shape is valid and is null when absent or unreadable. A body with broken
    // JSON was still read to its end, so it yields a read snapshot but no timing, even with the
    // timing channel observed and the flag set.
    const std::vector<FailureKind> kinds = {
        {"403 challenge",
         servers.page("http", "challenge"),
         not_authorized,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::response, {challenged_rejection}},
               {DiagnosticChannel::mitigation, {R"({"version":1,"mitigation":"challenge"})"}},
               {DiagnosticChannel::challenge,
                {R"({"version":1,"capturedAtMs":#,"requestId":{"kind":"present","value":")" +
                 valid_request_id + R"("},"retryAfter":{"kind":"seconds","seconds":120}})"}}}},
             {{DiagnosticChannel::response, DiagnosticChannel::cause},
              false,
              {{DiagnosticChannel::response, {challenged_rejection}}}},
             no_channels,
         }},
        {"odd header values",
         servers.page("http", "odd_headers"),
         not_authorized,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::response,
                {R"({"version":1,"httpStatus":403,"approval":"not_checked",)"
                 R"("originClass":"localhost","platform":"linux","requestIdShape":"unreadable",)"
                 R"("requestId":null})"}},
               {DiagnosticChannel::mitigation, {R"({"version":1,"mitigation":"unreadable"})"}}}},
         }},
        {"redirect",
         servers.page("http", "redirect"),
         not_authorized,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::response,
                {R"({"version":1,"httpStatus":302,"approval":"not_checked",)"
                 R"("originClass":"localhost","platform":"linux","requestIdShape":"valid",)"
                 R"("requestId":")" +
                 valid_request_id + R"("})"}},
               {DiagnosticChannel::mitigation, {mitigation_absent}}}},
             {{DiagnosticChannel::mitigation},
              false,
              {{DiagnosticChannel::mitigation, {mitigation_absent}}}},
             no_channels,
         }},
        {"body that is not JSON",
         servers.page("http", "not_json"),
         invalid_response,
         {
             {all_channels,
              true,
              {{DiagnosticChannel::response,
                {R"({"version":1,"httpStatus":200,"approval":"json_error",)"
                 R"("originClass":"localhost","platform":"linux","requestIdShape":"absent",)"
                 R"("requestId":null})"}},
               {DiagnosticChannel::mitigation, {mitigation_absent}},
               {DiagnosticChannel::response_read,
                {R"({"version":1,"kind":"json_syntax","sourceDepth":1,)"
                 R"("sourceChainTruncated":false})"}}}},
             // Without the rejection group the read snapshot still goes out on its own.
             {{DiagnosticChannel::response_read, DiagnosticChannel::response_read_timing},
              false,
              {{DiagnosticChannel::response_read,
                {R"({"version":1,"kind":"json_syntax","sourceDepth":1,)"
                 R"("sourceChainTruncated":false})"}}}},
             no_channels,
         }},
        {"approved false",
         servers.page("http", "approved_false"),
         not_authorized,
         {
             {all_channels,
              false,
              {{DiagnosticChannel::response,
                {R"({"version":1,"httpStatus":200,"approval":"approved_false",)"
                 R"("originClass":"localhost","platform":"linux","requestIdShape":"absent",)"
                 R"("requestId":null})"}},
               {DiagnosticChannel::mitigation, {mitigation_absent}}}},
         }},
    };
    expect_matches(kinds, redeem_all(kinds));

    // An approval sends nothing on any channel.
    const auto approved = redeem(servers.page("http", "approved"), all_channels, true);
    EXPECT_EQ(approved.error, "");
    EXPECT_TRUE(approved.records.empty());
}

// The headers arrive with status 200 and the body then stalls, so the failure belongs to reading
// the answer and not to sending the request. This is the one kind that expects a record on the
// timing channel.
TEST(AuthorizationDiagnostics, StalledBodyReportsItsReadTiming) {
    FailingServers servers({"stall_body"});
    // The same rejection as for a body that is not JSON: "json_error" covers both, and only the
    // read snapshot tells them apart.
    const std::string rejection =
        R"({"version":1,"httpStatus":200,"approval":"json_error","originClass":"localhost",)"
        R"("platform":"linux","requestIdShape":"absent","requestId":null})";
    // The kind is "timeout" here, against "json_syntax" for a complete body that does not parse.
    const std::string snapshot =
        R"({"version":1,"kind":"timeout","sourceDepth":2,"sourceChainTruncated":false})";
    // The timing record goes out only along with an observed rejection channel. The second variant
    // has the challenge channel and gets the timing, though no challenge record; the third has
    // none of that group and gets the snapshot alone.
    const std::vector<FailureKind> kinds = {
        {"stalled body",
         servers.page("http", "stall_body"),
         invalid_response,
         {
             {all_channels,
              true,
              {{DiagnosticChannel::response, {rejection}},
               {DiagnosticChannel::mitigation, {mitigation_absent}},
               {DiagnosticChannel::response_read, {snapshot}},
               {DiagnosticChannel::response_read_timing,
                {R"({"version":1,"headersElapsedMs":#,"readElapsedMs":#,"connector":)"
                 R"({"version":1,"phase":"connected","attempts":1,"elapsedMs":#}})"}}}},
             // Without the flag the timing has no connector; without the connector channel
             // there is no tracker to ask either way.
             {{DiagnosticChannel::challenge, DiagnosticChannel::response_read,
               DiagnosticChannel::response_read_timing},
              true,
              {{DiagnosticChannel::response_read, {snapshot}},
               {DiagnosticChannel::response_read_timing,
                {R"({"version":1,"headersElapsedMs":#,"readElapsedMs":#})"}}}},
             {{DiagnosticChannel::response_read, DiagnosticChannel::response_read_timing},
              true,
              {{DiagnosticChannel::response_read, {snapshot}}}},
             no_channels,
         }},
    };
    const auto results = redeem_all(kinds);
    expect_matches(kinds, results);

    // The body was read until the 8 s of the whole exchange were used up.
    const auto& raw = results[0][0].raw;
    // Searches the raw records because the masked ones have lost the numbers. Only the timing
    // record has this member.
    const auto timing = std::find_if(raw.begin(), raw.end(), [](const std::string& record) {
        return record.find("readElapsedMs") != std::string::npos;
    });
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(timing, raw.end());
    // The two spans follow each other, so only their sum can be held against the limit: 20 ms to
    // the headers and 7975 ms of reading make 7995 and pass. The 100 ms below 8 s allow for
    // rounding and differing clocks.
    EXPECT_GE(member_of(*timing, "headersElapsedMs") + member_of(*timing, "readElapsedMs"), 7900u);
}
