#pragma once
// The approved-operation pipeline: every operation that the service must approve (the stream
// command today; the terminal commands and the desktop file request next) runs the same steps
// after its arguments were taken in the call on the main thread:
//   redeem the authorization on the caller URL the bridge verified, check the operation type,
//   read the operation's message, take the guards it holds for its life (the keep-awake
//   activity, then the update-gate operation), run it, answer.
// Each step's error ends the pipeline with that error's text, in this order; nothing after the
// failing step runs. The shell half (extraction in the call, the task, the answer) is the
// program's command surface.
//
// An operation is a type with:
//   using Request = ...;   its arguments, with an ApprovedCall member `call`
//   using Message = ...;   its approved message as it reads it
//   using Answer = ...;    what it answers on success (void for none)
//   static std::vector<std::string_view> operation_types();
//   static base::Result<Message> read(const nlohmann::json& approved);
//   static update::UpdateGate& update_gate(const Request& request);
//   static ApprovedResult<Operation> run(const Request&, const Message&, OperationGuards&,
//                                        Extra...);
// and optionally
//   static constexpr bool pipeline_takes_update_operation = false;
//     for an operation whose body takes the update-gate operation itself, only for the requests
//     that change something (a file read must not be refused while an update installs), or that
//     acts on work already holding one (input to a terminal session); `update_gate` is then not
//     needed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/authorization.h"
#include "keep_awake/keep_awake.h"
#include "update/update_safety.h"

namespace approval {

// The call the page made for an approved operation: the authorization to redeem and the message
// the service is asked to confirm, exactly as the page sent it.
struct ApprovedCall {
    std::string authorization_id;
    std::shared_ptr<const nlohmann::json> message;
};

// What the page is rejected with when an approved operation fails: the error's text, or an
// object where the operation answers an error with more than its text (a stream command refused
// behind a fence describes the fence).
struct PageError {
    nlohmann::json value;

    PageError() = default;
    PageError(base::Error error) : value(std::move(error.message)) {}
    explicit PageError(nlohmann::json error_value) : value(std::move(error_value)) {}
};

// An approved operation's answer or the error the page receives.
template <class Operation>
using ApprovedResult = base::Result<typename Operation::Answer, PageError>;

// What the pipeline needs from the program around it.
struct PipelineServices {
    RedemptionContext redemption;
    RedemptionObservers observers;
    // Absent where keep-awake is not part of the program (tests).
    std::shared_ptr<const keep_awake::KeepAwake> keep_awake;
};

// Held from the approval until the answer is ready. Members end in reverse order: the update
// operation first, then the activity, so keep-awake covers the whole operation.
struct OperationGuards {
    std::optional<keep_awake::Activity> activity;
    std::optional<update::Operation> update;
};

template <class Operation> constexpr bool pipeline_takes_update_operation() {
    if constexpr (requires { Operation::pipeline_takes_update_operation; })
        return Operation::pipeline_takes_update_operation;
    else
        return true;
}

// Runs `Operation` for an already extracted request. Blocks for the operation's life; never on
// the main thread.
template <class Operation, class... Extra>
ApprovedResult<Operation> run_approved(const typename Operation::Request& request,
                                       const PipelineServices& services, Extra&&... extra) {
    auto approved = KESH_TRY(
        redeem_authorized_message_observed(services.redemption, request.call.authorization_id,
                                           *request.call.message, services.observers));
    KESH_TRY_VOID(authorized_operation_type(approved, Operation::operation_types()));
    auto message = KESH_TRY(Operation::read(approved));

    OperationGuards guards;
    if (services.keep_awake)
        guards.activity.emplace(services.keep_awake->begin_activity());
    // No update installs under a running operation.
    if constexpr (pipeline_takes_update_operation<Operation>()) {
        guards.update.emplace(KESH_TRY(Operation::update_gate(request).take_operation()));
    }

    return Operation::run(request, message, guards, std::forward<Extra>(extra)...);
}

} // namespace approval
