// The connector-phase tracker: what the connection attempt's snapshot says at each point, and
// what the probe at the response headers lets through.

#include <gtest/gtest.h>

#include <chrono>

#include "approval/diagnostics/connector.h"

using namespace approval::diagnostics;
using std::chrono::milliseconds;

namespace {

const Clock::time_point start = Clock::time_point(std::chrono::hours(1));

} // namespace

TEST(ConnectorDiagnostics, SnapshotFollowsTheAttempts) {
    auto tracker = std::make_shared<ConnectorPhaseTracker>();
    ConnectorPhaseLayer layer(tracker);
    EXPECT_EQ(tracker->snapshot(start),
              (ConnectorPhaseSnapshot{ConnectorPhase::not_started, 0, std::nullopt}));

    layer.connection_starting(start);
    // More sockets of the same set-up (the next address of the host) are the same attempt.
    layer.connection_starting(start + milliseconds(3));
    EXPECT_EQ(tracker->snapshot(start + milliseconds(40)),
              (ConnectorPhaseSnapshot{ConnectorPhase::pending, 1, 40}));

    layer.connection_ready(start + milliseconds(25));
    EXPECT_EQ(tracker->snapshot(start + milliseconds(900)),
              (ConnectorPhaseSnapshot{ConnectorPhase::connected, 1, 25}));
    // The end of a transfer that had its connection changes nothing.
    layer.transfer_ended(start + milliseconds(950));
    EXPECT_EQ(tracker->snapshot(start + milliseconds(990)),
              (ConnectorPhaseSnapshot{ConnectorPhase::connected, 1, 25}));

    layer.connection_starting(start + milliseconds(1000));
    EXPECT_EQ(tracker->snapshot(start + milliseconds(1000)),
              (ConnectorPhaseSnapshot{ConnectorPhase::multiple, 2, std::nullopt}));
    for (int attempt = 0; attempt < 10; ++attempt) {
        layer.transfer_ended(start);
        layer.connection_starting(start);
    }
    EXPECT_EQ(tracker->snapshot(start)->attempts, 8); // saturates
}

TEST(ConnectorDiagnostics, FailedAndBackwardsClock) {
    auto tracker = std::make_shared<ConnectorPhaseTracker>();
    ConnectorPhaseLayer layer(tracker);
    layer.connection_starting(start);
    layer.transfer_ended(start - milliseconds(5)); // the clock went backwards
    EXPECT_EQ(tracker->snapshot(start), (ConnectorPhaseSnapshot{ConnectorPhase::failed, 1, 0}));
    EXPECT_EQ(connector_phase_snapshot_record(*tracker->snapshot(start)),
              R"({"version":1,"phase":"failed","attempts":1,"elapsedMs":0})");
    EXPECT_EQ(connector_phase_snapshot_record({ConnectorPhase::not_started, 0, std::nullopt}),
              R"({"version":1,"phase":"not_started","attempts":0,"elapsedMs":null})");
}

TEST(ConnectorDiagnostics, ProbeAtHeaders) {
    const struct {
        const char* name;
        int attempts; // set-ups started
        bool ready;   // the first one produced a connection
        int connect_ms;
        int headers_ms;
        std::optional<ConnectorPhaseSnapshot> expected;
    } cases[] = {
        {"connected before the headers", 1, true, 20, 30,
         ConnectorPhaseSnapshot{ConnectorPhase::connected, 1, 20}},
        {"connected exactly at the headers", 1, true, 30, 30,
         ConnectorPhaseSnapshot{ConnectorPhase::connected, 1, 30}},
        {"connected after the headers", 1, true, 31, 30, std::nullopt},
        {"still pending", 1, false, 0, 30, std::nullopt},
        {"not started", 0, false, 0, 30, std::nullopt},
        {"several attempts", 3, true, 20, 30,
         ConnectorPhaseSnapshot{ConnectorPhase::multiple, 3, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tracker = std::make_shared<ConnectorPhaseTracker>();
        ConnectorPhaseLayer layer(tracker);
        for (int attempt = 0; attempt < c.attempts; ++attempt) {
            layer.connection_starting(start);
            if (c.ready)
                layer.connection_ready(start + milliseconds(c.connect_ms));
        }
        EXPECT_EQ(ConnectorPhaseProbe(tracker).at_headers(milliseconds(c.headers_ms),
                                                          start + milliseconds(c.headers_ms)),
                  c.expected);
    }
}
