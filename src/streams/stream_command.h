#pragma once
// The stream command: one shell command that the service approved runs on this computer, and
// its output streams back to the page as StreamEvent records. This is everything after the
// invocation's arguments were taken: the stream command as an approved operation (redemption,
// type check and guards are the pipeline's, approval/approved_operation.h), the command
// description, its input, how the child is prepared, registered and owned, and the answer. The
// page channel is reached through a StreamSink, so nothing here needs the shell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "approval/approved_operation.h"
#include "approval/authorization.h"
#include "base/result.h"
#include "streams/owner.h"
#include "streams/stream_lifecycle.h"

namespace streams {

inline constexpr std::string_view invalid_command_text = "Invalid authorized command";
inline constexpr std::uint64_t default_timeout_ms = 30'000;

// The approved message of a stream command (unknown members, "type" included, are ignored; a
// JSON null counts as absent for the optional members).
struct AuthorizedCommandMessage {
    std::string command_id;
    std::string command;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> stdin_text;
    std::optional<std::string> stdin_encoding;
    std::optional<std::uint64_t> timeout_ms;
};

// Fails with "Invalid authorized command" on any deviation: a required member missing, a value
// of another type, a negative or fractional timeout, an env value that is not a text.
base::Result<AuthorizedCommandMessage> read_command_message(const nlohmann::json& message);

// The optional diagnostic channel arguments, in the order they are taken.
inline constexpr std::array<std::string_view, 10> diagnostic_channel_names = {
    "onAuthorizationDiagnostic",
    "onAuthorizationCauseDiagnostic",
    "onAuthorizationResponseDiagnostic",
    "onAuthorizationMitigationDiagnostic",
    "onAuthorizationChallengeDiagnostic",
    "onAuthorizationTransportDiagnostic",
    "onAuthorizationIoDiagnostic",
    "onAuthorizationConnectorDiagnostic",
    "onAuthorizationResponseReadDiagnostic",
    "onAuthorizationResponseReadTimingDiagnostic",
};

// The optional flag arguments, in the order they are taken.
enum class Flag : std::size_t {
    include_response_read_timing_connector,
    include_connector_tcp_progress,
    include_stream_fence_origin,
    include_stream_fence_cleanup,
    include_stream_fence_windows_taskkill,
    include_stream_fence_windows_taskkill_root_report,
    include_stream_fence_cancel_wait_owner_phase,
    include_stream_fence_stop_request_source,
    include_stream_fence_darwin_stop,
    include_stream_fence_windows_leader_wait,
};
inline constexpr std::array<std::string_view, 10> flag_names = {
    "includeResponseReadTimingConnector",
    "includeConnectorTcpProgress",
    "includeStreamFenceOrigin",
    "includeStreamFenceCleanup",
    "includeStreamFenceWindowsTaskkill",
    "includeStreamFenceWindowsTaskkillRootReport",
    "includeStreamFenceCancelWaitOwnerPhase",
    "includeStreamFenceStopRequestSource",
    "includeStreamFenceDarwinStop",
    "includeStreamFenceWindowsLeaderWait",
};

// A stream command's arguments as taken from the invocation on the main thread, with the page
// generation current at that moment.
struct StreamRequest {
    std::shared_ptr<StreamLifecycle> lifecycle;
    std::uint64_t page_generation = 0;
    approval::ApprovedCall call;
    // Each kept as given; null when the argument was absent or JSON null.
    std::array<std::shared_ptr<const nlohmann::json>, 10> diagnostic_channels;
    std::array<std::shared_ptr<const nlohmann::json>, 10> flags;

    // A flag is on only when its value is the JSON value true.
    bool flag(Flag which) const;
};

// Which parts of the first fence the page wants in an error answer.
struct FenceFlags {
    bool origin = false;
    bool cleanup = false;
    bool cancel_wait_owner_phase = false;
};

// The error value for `error`: its text, or, when the page asked for the fence origin and
// `error` is the refusal of a fenced session, an object describing the first fence of the run.
nlohmann::json stream_error_value(const StreamLifecycle& lifecycle, const base::Error& error,
                                  FenceFlags flags);

// What the application around the command provides: the approval pipeline's services and how
// much output may wait undelivered.
struct StreamServices : approval::PipelineServices {
    std::size_t undelivered_limit = default_undelivered_limit;
};

// Takes the update-gate Operation, checks the input, prepares the user's shell with the command
// in a new session, registers and runs it to its end. An error text means nothing was started
// (and no record was sent); once the command started, its result is told by records only.
base::Result<void>
execute_stream_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                       std::uint64_t page_generation, const AuthorizedCommandMessage& message,
                       StreamSink& sink, std::size_t undelivered_limit = default_undelivered_limit);

// The part of execute_stream_command after the update-gate Operation, which the caller holds
// for the call's duration.
base::Result<void> run_stream_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                                      std::uint64_t page_generation,
                                      const AuthorizedCommandMessage& message, StreamSink& sink,
                                      std::size_t undelivered_limit);

// The stream command as an approved operation (see approval/approved_operation.h).
struct StreamOperation {
    using Request = StreamRequest;
    using Message = AuthorizedCommandMessage;
    // Once the command started, its result is told by records only.
    using Answer = void;
    static std::vector<std::string_view> operation_types() { return {"command"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_command_message(approved);
    }
    static update::UpdateGate& update_gate(const Request& request) {
        return request.lifecycle->gate();
    }
    // Fails with the error value: a text, or the fence object (stream_error_value).
    static base::Result<Answer, approval::PageError>
    run(const Request& request, const Message& message, approval::OperationGuards& guards,
        StreamSink& sink, std::size_t undelivered_limit);
};

// Redeems the request's authorization and runs the approved command. Fails with the error value
// (a text, or the fence object). Blocks for the command's life; never call it on the main thread.
approval::ApprovedResult<StreamOperation>
execute_authorized_stream_command(const StreamRequest& request, StreamSink& sink,
                                  const StreamServices& services);

} // namespace streams
