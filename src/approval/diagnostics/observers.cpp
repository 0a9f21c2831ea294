#include "approval/diagnostics/observers.h"

#include <memory>
#include <optional>

#include "approval/diagnostics/connector.h"
#include "approval/diagnostics/response.h"
#include "approval/diagnostics/send.h"

namespace authorization_diagnostics {

namespace {

namespace connector = authorization_connector_diagnostics;
namespace response = authorization_response_diagnostics;
namespace send = authorization_send_diagnostics;
using Clock = std::chrono::steady_clock;

// Everything one redemption's observers share. The observers run one after the other on the
// redemption's thread (libcurl calls back on the thread that performs the transfer).
struct Observation {
    DiagnosticChannels channels;
    bool send_failure_group = false;
    bool rejection_group = false;
    std::optional<connector::ConnectorObservation> connector;
    std::optional<response::ResponseReadClock> clock;

    // What the response head showed.
    std::optional<std::uint64_t> headers_elapsed_ms;
    std::optional<connector::ConnectorPhaseSnapshot> connector_at_headers;
    response::Mitigation mitigation = response::Mitigation::absent;
    response::RequestIdReading request_id;
    response::HeaderFields fields;
    std::chrono::system_clock::time_point headers_examined_at;

    void send(DiagnosticChannel channel, std::string record) {
        if (channels.has(channel))
            channels[channel](std::move(record));
    }

    void client_built(void* handle) {
        if (connector && handle)
            connector->layer->install(handle);
    }

    void send_failed(const authorization::SendFailure& failure,
                     authorization::OriginClass origin_class) {
        if (send_failure_group) {
            const auto cause = send::send_failure_cause(failure.causes);
            const auto transport = send::send_transport_detail(failure.causes);
            send(DiagnosticChannel::authorization,
                 send::send_failure_receipt_record(failure, origin_class));
            send(DiagnosticChannel::cause, send::send_failure_cause_record(cause));
            if (transport.supplement)
                send(DiagnosticChannel::io, send::send_io_supplement_record(*transport.supplement));
            send(DiagnosticChannel::transport, send::send_transport_detail_record(transport));
        }
        if (connector) {
            connector->layer->transfer_ended(failure.failed_at);
            if (const auto snapshot = connector->tracker->snapshot(Clock::now()))
                send(DiagnosticChannel::connector,
                     connector::connector_phase_snapshot_record(*snapshot));
        }
    }

    void head_arrived(const authorization::ResponseHead& head) {
        if (clock) {
            const auto elapsed = head.arrived_at - head.send_started;
            headers_elapsed_ms = send::capped_milliseconds(elapsed);
            if (clock->holds_tracker)
                connector_at_headers = connector::ConnectorPhaseProbe(connector->tracker)
                                           .at_headers(elapsed, Clock::now());
        }
        if (rejection_group) {
            headers_examined_at = std::chrono::system_clock::now();
            mitigation = response::read_mitigation(head.fields);
            request_id = response::read_request_id(head.fields);
            fields = head.fields;
        }
    }

    void rejected(const authorization::Rejection& rejection) {
        std::optional<response::ResponseReadSnapshot> snapshot;
        std::optional<std::uint64_t> read_elapsed_ms;
        if (rejection.body_failure) {
            const auto& failure = *rejection.body_failure;
            if (channels.has(DiagnosticChannel::response_read))
                snapshot = response::json_read_snapshot(failure.causes, failure.timed_out);
            if (clock)
                read_elapsed_ms =
                    send::capped_milliseconds(failure.failed_at - failure.read_started);
        }

        bool rejection_sent = false;
        if (rejection_group && rejection.status >= 100 && rejection.status <= 599) {
            rejection_sent = true;
            send(DiagnosticChannel::response,
                 response::response_rejection_record(rejection, request_id));
            send(DiagnosticChannel::mitigation, response::response_mitigation_record(mitigation));
            if (channels.has(DiagnosticChannel::challenge)) {
                if (const auto candidate =
                        response::read_challenge(rejection.status, rejection.origin_class,
                                                 mitigation, fields, headers_examined_at))
                    send(DiagnosticChannel::challenge,
                         response::challenge_candidate_record(*candidate));
            }
        }
        if (snapshot) {
            send(DiagnosticChannel::response_read,
                 response::response_read_snapshot_record(*snapshot));
            // Only a read that ran out of time has a timing worth reporting.
            if (snapshot->kind == "timeout" && rejection_sent && clock && read_elapsed_ms &&
                headers_elapsed_ms)
                send(DiagnosticChannel::response_read_timing,
                     response::response_read_timing_record(*headers_elapsed_ms, *read_elapsed_ms,
                                                           connector_at_headers));
        }
    }
};

} // namespace

authorization::RedemptionObservers diagnostic_observers(DiagnosticChannels channels) {
    authorization::RedemptionObservers observers;
    bool any = false;
    for (const auto& sender : channels.senders)
        any = any || static_cast<bool>(sender);
    if (!any)
        return observers;

    auto observation = std::make_shared<Observation>();
    observation->send_failure_group =
        channels.has(DiagnosticChannel::authorization) || channels.has(DiagnosticChannel::cause) ||
        channels.has(DiagnosticChannel::io) || channels.has(DiagnosticChannel::transport);
    observation->rejection_group = channels.has(DiagnosticChannel::response) ||
                                   channels.has(DiagnosticChannel::mitigation) ||
                                   channels.has(DiagnosticChannel::challenge);
    observation->connector =
        connector::observe_connector_with_tcp_progress(channels.has(DiagnosticChannel::connector));
    observation->clock = response::ResponseReadClock::start(
        observation->rejection_group, channels.has(DiagnosticChannel::response_read),
        channels.has(DiagnosticChannel::response_read_timing));
    if (observation->clock)
        observation->clock->holds_tracker =
            channels.include_response_read_timing_connector && observation->connector;
    observation->channels = std::move(channels);

    if (observation->connector)
        observers.on_client_built = [observation](void* handle) {
            observation->client_built(handle);
        };
    observers.on_send_failure = [observation](const authorization::SendFailure& failure,
                                              authorization::OriginClass origin_class) {
        observation->send_failed(failure, origin_class);
    };
    if (observation->clock || observation->rejection_group)
        observers.on_response_head = [observation](const authorization::ResponseHead& head) {
            observation->head_arrived(head);
        };
    observers.on_rejection = [observation](const authorization::Rejection& rejection) {
        observation->rejected(rejection);
    };
    return observers;
}

} // namespace authorization_diagnostics
