/*
 * Builds the callbacks that watch one redemption and turn its events into JSON records for the
 * channels given. The callbacks share one observation: client_built hooks the connector layer into
 * the transfer, head_arrived stores what the response head showed, and rejected combines that with
 * the body failure. A transfer that fails before the head goes through send_failed instead. Which
 * groups of records are wanted is settled once, while the callbacks are built, so that work for
 * absent channels is mostly skipped.
 */
#include "approval/diagnostics/observers.h"

#include <memory>
#include <optional>

#include "approval/diagnostics/connector.h"
#include "approval/diagnostics/response.h"
#include "approval/diagnostics/send.h"

namespace approval::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// Everything one redemption's observers share. The observers run one after the other on the
// redemption's thread (libcurl calls back on the thread that performs the transfer).
struct Observation {
    DiagnosticChannels channels;
    // True when at least one of the channels for a send failure was given; otherwise the cause
    // chain is not examined.
    bool send_failure_group = false;
    bool rejection_group = false;
    std::optional<ConnectorObservation> connector;
    // Present only when the rejection group, the read channel and the timing channel are all
    // there.
    std::optional<ResponseReadClock> clock;

    // What the response head showed.
    std::optional<std::uint64_t> headers_elapsed_ms;
    // Stays empty unless the clock holds the tracker.
    std::optional<ConnectorPhaseSnapshot> connector_at_headers;
    Mitigation mitigation = Mitigation::absent;
    RequestIdReading request_id;
    HeaderFields fields;
    // Wall-clock time, because the challenge record reports its capture as Unix milliseconds.
    std::chrono::system_clock::time_point headers_examined_at;

    void send(DiagnosticChannel channel, std::string record) {
        // Calling an empty std::function throws, so a record without a channel is dropped here.
        if (channels.has(channel))
            channels[channel](std::move(record));
    }

    void client_built(void* handle) {
        // Without a handle nothing is installed, and the tracker stays at not_started.
        if (connector && handle)
            connector->layer->install(handle);
    }

    void send_failed(const approval::SendFailure& failure, approval::OriginClass origin_class) {
        if (send_failure_group) {
            const auto cause = send_failure_cause(failure.causes);
            const auto transport = send_transport_detail(failure.causes);
            send(DiagnosticChannel::authorization,
                 send_failure_receipt_record(failure, origin_class));
            send(DiagnosticChannel::cause, send_failure_cause_record(cause));
            if (transport.supplement)
                send(DiagnosticChannel::io, send_io_supplement_record(*transport.supplement));
            send(DiagnosticChannel::transport, send_transport_detail_record(transport));
        }
        if (connector) {
            // Must come before the snapshot: it closes a set-up still in progress, so the record
            // says "failed" with the time up to the failure rather than "pending".
            connector->layer->transfer_ended(failure.failed_at);
            if (const auto snapshot = connector->tracker->snapshot(Clock::now()))
                send(DiagnosticChannel::connector, connector_phase_snapshot_record(*snapshot));
        }
    }

    void head_arrived(const approval::ResponseHead& head) {
        if (clock) {
            const auto elapsed = head.arrived_at - head.send_started;
            headers_elapsed_ms = capped_milliseconds(elapsed);
            // The connector needs no check of its own here, because diagnostic_observers sets
            // holds_tracker only when a connector exists.
            if (clock->holds_tracker)
                connector_at_headers =
                    ConnectorPhaseProbe(connector->tracker).at_headers(elapsed, Clock::now());
        }
        if (rejection_group) {
            headers_examined_at = std::chrono::system_clock::now();
            mitigation = read_mitigation(head.fields);
            request_id = read_request_id(head.fields);
            // Kept for rejected, which runs later and needs the fields to read the challenge.
            fields = head.fields;
        }
    }

    void rejected(const approval::Rejection& rejection) {
        std::optional<ResponseReadSnapshot> snapshot;
        std::optional<std::uint64_t> read_elapsed_ms;
        if (rejection.body_failure) {
            const auto& failure = *rejection.body_failure;
            // A snapshot exists only for a body that failed to arrive or to parse; a rejection
            // without a body failure sends no read records.
            if (channels.has(DiagnosticChannel::response_read))
                snapshot = json_read_snapshot(failure.causes, failure.timed_out);
            if (clock)
                read_elapsed_ms = capped_milliseconds(failure.failed_at - failure.read_started);
        }

        bool rejection_sent = false;
        // A status outside 100 to 599 sends none of the three rejection records and, through
        // rejection_sent, no timing either.
        if (rejection_group && rejection.status >= 100 && rejection.status <= 599) {
            rejection_sent = true;
            send(DiagnosticChannel::response, response_rejection_record(rejection, request_id));
            send(DiagnosticChannel::mitigation, response_mitigation_record(mitigation));
            // Tested first so that the header fields are not parsed for a record nobody takes.
            if (channels.has(DiagnosticChannel::challenge)) {
                if (const auto candidate = read_challenge(rejection.status, rejection.origin_class,
                                                          mitigation, fields, headers_examined_at))
                    send(DiagnosticChannel::challenge, challenge_candidate_record(*candidate));
            }
        }
        // The read snapshot does not depend on rejection_sent; the timing does. The word "timeout"
        // compared below is the kind json_read_snapshot sets for a timed-out read.
        if (snapshot) {
            send(DiagnosticChannel::response_read, response_read_snapshot_record(*snapshot));
            // Only a read that ran out of time has a timing worth reporting.
            if (snapshot->kind == "timeout" && rejection_sent && clock && read_elapsed_ms &&
                headers_elapsed_ms)
                send(DiagnosticChannel::response_read_timing,
                     response_read_timing_record(*headers_elapsed_ms, *read_elapsed_ms,
                                                 connector_at_headers));
        }
    }
};

} // namespace

approval::RedemptionObservers diagnostic_observers(DiagnosticChannels channels) {
    approval::RedemptionObservers observers;
    bool any = false;
    for (const auto& sender : channels.senders)
        any = any || static_cast<bool>(sender);
    if (!any)
        return observers;

    // Shared ownership lets the callbacks work on the same state and keeps it alive as long as one
    // of them exists.
    auto observation = std::make_shared<Observation>();
    observation->send_failure_group =
        channels.has(DiagnosticChannel::authorization) || channels.has(DiagnosticChannel::cause) ||
        channels.has(DiagnosticChannel::io) || channels.has(DiagnosticChannel::transport);
    observation->rejection_group = channels.has(DiagnosticChannel::response) ||
                                   channels.has(DiagnosticChannel::mitigation) ||
                                   channels.has(DiagnosticChannel::challenge);
    observation->connector =
        observe_connector_with_tcp_progress(channels.has(DiagnosticChannel::connector));
    observation->clock = ResponseReadClock::start(
        observation->rejection_group, channels.has(DiagnosticChannel::response_read),
        channels.has(DiagnosticChannel::response_read_timing));
    // Set after both the connector and the clock are made, since it depends on the two.
    if (observation->clock)
        observation->clock->holds_tracker =
            channels.include_response_read_timing_connector && observation->connector;
    // Moved last: the checks above still read the channels, and the moved-from senders can no
    // longer be relied on.
    observation->channels = std::move(channels);

    if (observation->connector)
        observers.on_client_built = [observation](void* handle) {
            observation->client_built(handle);
        };
    // Set whichever channel was given; send_failed itself checks which records are wanted.
    observers.on_send_failure = [observation](const approval::SendFailure& failure,
                                              approval::OriginClass origin_class) {
        observation->send_failed(failure, origin_class);
    };
    if (observation->clock || observation->rejection_group)
        observers.on_response_head = [observation](const approval::ResponseHead& head) {
            observation->head_arrived(head);
        };
    observers.on_rejection = [observation](const approval::Rejection& rejection) {
        observation->rejected(rejection);
    };
    return observers;
}

} // namespace approval::diagnostics
