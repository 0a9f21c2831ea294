#pragma once
// How far the authorization request's connection attempt came: a tracker shared by the HTTP
// client's connector (libcurl's resolver, socket and pre-request callbacks on the redemption's
// easy handle) and the redemption. Each connection the client sets up is one attempt; the first
// one is timed from its start (name resolution) until it produced a connection (TLS included)
// or failed. Neither side ever waits for the other: the lock is only tried, and a collision
// marks the tracker unreliable, so it reports nothing rather than a wrong phase.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace approval::diagnostics {

using Clock = std::chrono::steady_clock;

enum class ConnectorPhase { not_started, pending, connected, failed, multiple };
std::string_view connector_phase_name(ConnectorPhase phase);

struct ConnectorPhaseSnapshot {
    ConnectorPhase phase = ConnectorPhase::not_started;
    std::uint8_t attempts = 0;
    std::optional<std::uint64_t> elapsed_ms; // whole milliseconds, capped at 60000
    bool operator==(const ConnectorPhaseSnapshot&) const = default;
};

// {"version":1,"phase":…,"attempts":…,"elapsedMs":… or null}
std::string connector_phase_snapshot_record(const ConnectorPhaseSnapshot& snapshot);

// The shared state of one tracker.
struct TrackerState {
    std::uint8_t attempts = 0; // saturates at 8
    std::optional<Clock::time_point> first_started;
    std::optional<Clock::time_point> first_finished;
    bool first_connected = false;
};

class ConnectorPhaseTracker {
public:
    inline static constexpr std::uint8_t max_attempts = 8;

    // The connector begins an attempt. True when it is the first one, whose end is tracked.
    bool begin_attempt(Clock::time_point now);
    // The first attempt produced a connection (`connected`) or failed.
    void finish_first_attempt(bool connected, Clock::time_point now);

    // Nothing when the tracker lost an update or its lock is busy right now.
    std::optional<ConnectorPhaseSnapshot> snapshot(Clock::time_point now);

private:
    std::mutex m_lock;
    TrackerState m_state;
    std::atomic<bool> m_unreliable{false};
};

// The tracker's view at the moment the response headers arrived, reduced to what the read
// timing may report: several attempts (2 to 8), or one attempt that connected no later than the
// headers arrived; otherwise nothing.
class ConnectorPhaseProbe {
public:
    explicit ConnectorPhaseProbe(std::shared_ptr<ConnectorPhaseTracker> tracker)
        : m_tracker(std::move(tracker)) {}
    std::optional<ConnectorPhaseSnapshot> at_headers(Clock::duration headers_elapsed,
                                                     Clock::time_point now) const;

private:
    std::shared_ptr<ConnectorPhaseTracker> m_tracker;
};

// The connector layer around libcurl's connection set-up for one transfer: installs its
// callbacks on the easy handle and turns them into attempts of the tracker. The layer only
// watches: every callback lets libcurl carry on unchanged.
class ConnectorPhaseLayer {
public:
    explicit ConnectorPhaseLayer(std::shared_ptr<ConnectorPhaseTracker> tracker)
        : m_tracker(std::move(tracker)) {}
    ConnectorPhaseLayer(const ConnectorPhaseLayer&) = delete;
    ConnectorPhaseLayer& operator=(const ConnectorPhaseLayer&) = delete;

    // `easy_handle` is a CURL*; the layer must outlive the transfer.
    void install(void* easy_handle);

    // A connection set-up starts (name resolution, or a socket without one).
    void connection_starting(Clock::time_point now);
    // The connection (TLS included) is ready for the request.
    void connection_ready(Clock::time_point now);
    // The transfer ended; a set-up still in progress failed.
    void transfer_ended(Clock::time_point now);

private:
    std::shared_ptr<ConnectorPhaseTracker> m_tracker;
    bool m_setting_up = false;
    // Only the first attempt keeps its reference to the tracker until it ends.
    bool m_first_in_progress = false;
};

// With a connector channel: a new tracker and the layer that feeds it, for one redemption.
struct ConnectorObservation {
    std::shared_ptr<ConnectorPhaseTracker> tracker;
    std::unique_ptr<ConnectorPhaseLayer> layer;
};
std::optional<ConnectorObservation> observe_connector_with_tcp_progress(bool connector_channel);

} // namespace approval::diagnostics
