/*
 * Follows libcurl's connection set-up through its callbacks and reduces it to a phase, an attempt
 * count and a duration. The layer's two flags merge the resolver and socket callbacks of one
 * set-up and pass its start and end to the tracker, which keeps count and times under its lock. A
 * snapshot derives the phase from that state, and the probe narrows it for the read timing. The
 * callbacks must be installed before the transfer starts, and transfer_ended must run before the
 * snapshot of a failed transfer, or a broken set-up still reads as pending.
 */
#include "approval/diagnostics/connector.h"

#include <curl/curl.h>

#include "approval/diagnostics/send.h"
#include "base/json_text.h"

namespace approval::diagnostics {

namespace {

// libcurl calls these on the transfer's thread; each returns the value that lets it go on.
int on_resolver_start(void*, void*, void* user_data) {
    static_cast<ConnectorPhaseLayer*>(user_data)->connection_starting(Clock::now());
    // A nonzero value would make libcurl abort the transfer.
    return 0;
}

// A set-up that needs no name resolution is first noticed here; after a resolver start the layer
// ignores this call.
int on_socket_options(void* user_data, curl_socket_t, curlsocktype) {
    static_cast<ConnectorPhaseLayer*>(user_data)->connection_starting(Clock::now());
    return CURL_SOCKOPT_OK;
}

int on_before_request(void* user_data, char*, char*, int, int) {
    // libcurl also calls this for a reused connection, which connection_ready recognizes by there
    // being no set-up in progress.
    static_cast<ConnectorPhaseLayer*>(user_data)->connection_ready(Clock::now());
    return CURL_PREREQFUNC_OK;
}

} // namespace

std::string_view connector_phase_name(ConnectorPhase phase) {
    switch (phase) {
    case ConnectorPhase::not_started:
        return "not_started";
    case ConnectorPhase::pending:
        return "pending";
    case ConnectorPhase::connected:
        return "connected";
    case ConnectorPhase::failed:
        return "failed";
    case ConnectorPhase::multiple:
        break;
    }
    return "multiple";
}

std::string connector_phase_snapshot_record(const ConnectorPhaseSnapshot& snapshot) {
    base::JsonRecord record;
    record.integer("version", 1)
        .text("phase", connector_phase_name(snapshot.phase))
        .unsigned_integer("attempts", snapshot.attempts);
    // The key stays in the record without a duration: two attempts give "attempts":2 and
    // "elapsedMs":null.
    if (snapshot.elapsed_ms)
        record.unsigned_integer("elapsedMs", *snapshot.elapsed_ms);
    else
        record.json("elapsedMs", "null");
    return record.finish();
}

bool ConnectorPhaseTracker::begin_attempt(Clock::time_point now) {
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Set without holding the lock, hence atomic. Nothing here clears it, so one collision
        // silences the tracker's later snapshots too.
        m_unreliable.store(true);
        return false;
    }
    // Taken before the increment, so 0 marks the first attempt. The count stops at 8 and cannot
    // wrap round to 0, which would restart the first attempt's timing.
    const std::uint8_t old_count = m_state.attempts;
    if (m_state.attempts < max_attempts)
        ++m_state.attempts;
    if (old_count == 0) {
        m_state.first_started = now;
        return true;
    }
    return false;
}

void ConnectorPhaseTracker::finish_first_attempt(bool connected, Clock::time_point now) {
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_unreliable.store(true);
        return;
    }
    // The first end reported stands; a second call changes neither time nor result.
    if (!m_state.first_finished) {
        m_state.first_finished = now;
        m_state.first_connected = connected;
    }
}

std::optional<ConnectorPhaseSnapshot> ConnectorPhaseTracker::snapshot(Clock::time_point now) {
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_unreliable.store(true);
        return std::nullopt;
    }
    ConnectorPhaseSnapshot snapshot;
    snapshot.attempts = m_state.attempts;
    if (m_state.attempts == 0) {
        snapshot.phase = ConnectorPhase::not_started;
    } else if (m_state.attempts >= 2) {
        // No duration here, since the stored times describe the first attempt alone.
        snapshot.phase = ConnectorPhase::multiple;
    } else if (!m_state.first_finished) {
        snapshot.phase = ConnectorPhase::pending;
        if (m_state.first_started)
            snapshot.elapsed_ms =
                approval::diagnostics::capped_milliseconds(now - *m_state.first_started);
    } else {
        snapshot.phase =
            m_state.first_connected ? ConnectorPhase::connected : ConnectorPhase::failed;
        if (m_state.first_started)
            snapshot.elapsed_ms = approval::diagnostics::capped_milliseconds(
                *m_state.first_finished - *m_state.first_started);
    }
    lock.unlock();
    // Read after the unlock, so an update that was lost while this call held the lock can still
    // void the snapshot.
    if (m_unreliable.load())
        return std::nullopt;
    return snapshot;
}

std::optional<ConnectorPhaseSnapshot>
ConnectorPhaseProbe::at_headers(Clock::duration headers_elapsed, Clock::time_point now) const {
    if (!m_tracker)
        return std::nullopt;
    const auto snapshot = m_tracker->snapshot(now);
    if (!snapshot)
        return std::nullopt;
    if (snapshot->phase == ConnectorPhase::multiple && snapshot->attempts >= 2 &&
        snapshot->attempts <= ConnectorPhaseTracker::max_attempts)
        return snapshot;
    // Both sides are whole capped milliseconds: a connection made in 120 with headers at 350
    // passes, one of 400 yields nothing.
    const std::uint64_t headers_ms = approval::diagnostics::capped_milliseconds(headers_elapsed);
    if (snapshot->phase == ConnectorPhase::connected && snapshot->attempts == 1 &&
        snapshot->elapsed_ms && *snapshot->elapsed_ms <= headers_ms)
        return snapshot;
    return std::nullopt;
}

void ConnectorPhaseLayer::install(void* easy_handle) {
    CURL* easy = static_cast<CURL*>(easy_handle);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, on_resolver_start);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_options);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_before_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

void ConnectorPhaseLayer::connection_starting(Clock::time_point now) {
    // One set-up may open several sockets (one per address it tries): one attempt.
    if (m_setting_up)
        return;
    m_setting_up = true;
    // False for a later attempt and after a lock collision; the end of such an attempt is not
    // reported to the tracker.
    m_first_in_progress = m_tracker->begin_attempt(now);
}

void ConnectorPhaseLayer::connection_ready(Clock::time_point now) {
    if (!m_setting_up)
        return; // a connection that was already there
    // Lets a further connection in the same transfer, such as one after a redirect, count as a new
    // attempt.
    m_setting_up = false;
    if (m_first_in_progress) {
        m_first_in_progress = false;
        m_tracker->finish_first_attempt(true, now);
    }
}

void ConnectorPhaseLayer::transfer_ended(Clock::time_point now) {
    // A transfer that fails after its connection was ready leaves the phase at connected.
    if (!m_setting_up)
        return;
    m_setting_up = false;
    if (m_first_in_progress) {
        m_first_in_progress = false;
        m_tracker->finish_first_attempt(false, now);
    }
}

std::optional<ConnectorObservation> observe_connector_with_tcp_progress(bool connector_channel) {
    if (!connector_channel)
        return std::nullopt;
    ConnectorObservation observation;
    observation.tracker = std::make_shared<ConnectorPhaseTracker>();
    // The heap keeps the layer's address fixed while the observation is moved, and install hands
    // that address to libcurl.
    observation.layer = std::make_unique<ConnectorPhaseLayer>(observation.tracker);
    return observation;
}

} // namespace approval::diagnostics
