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
//   using Request = ...;   its arguments, with `authorization_id` and `message` members
//   using Message = ...;   its approved message as it reads it
//   static std::vector<std::string_view> operation_types();
//   static base::Result<Message> read(const nlohmann::json& approved);
//   static update::UpdateGate& update_gate(const Request& request);
//   static nlohmann::json run(const Request&, const Message&, OperationGuards&, Extra...);
//     (JSON null on success, else the error value the page receives)
// and optionally
//   static constexpr bool pipeline_takes_update_operation = false;
//     for an operation whose body takes the update-gate operation itself, only for the requests
//     that change something (a file read must not be refused while an update installs), or that
//     acts on work already holding one (input to a terminal session); `update_gate` is then not
//     needed.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/authorization.h"
#include "keep_awake/keep_awake.h"
#include "update/update_safety.h"

namespace approval {

// What the pipeline needs from the program around it.
struct PipelineServices {
    approval::RedemptionContext redemption;
    approval::RedemptionObservers observers;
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
nlohmann::json run_approved(const typename Operation::Request& request,
                            const PipelineServices& services, Extra&&... extra) {
    auto approved = approval::redeem_authorized_message_observed(
        services.redemption, request.authorization_id, *request.message, services.observers);
    if (!approved)
        return approved.error();
    if (auto type = approval::authorized_operation_type(*approved, Operation::operation_types());
        !type)
        return type.error();
    auto message = Operation::read(*approved);
    if (!message)
        return message.error();

    OperationGuards guards;
    if (services.keep_awake)
        guards.activity.emplace(services.keep_awake->begin_activity());
    // No update installs under a running operation.
    if constexpr (pipeline_takes_update_operation<Operation>()) {
        auto update = Operation::update_gate(request).take_operation();
        if (!update)
            return update.error();
        guards.update.emplace(std::move(*update));
    }

    return Operation::run(request, *message, guards, std::forward<Extra>(extra)...);
}

} // namespace approval
