#pragma once
// The four approved terminal commands as operations of the approval pipeline
// (approval/approved_operation.h): each reads its message and acts on the manager's sessions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "approval/approved_operation.h"
#include "terminals/pty_manager.h"
#include "update/update_safety.h"

namespace terminals {

struct PtyRequest {
    std::shared_ptr<PtyManager> manager;
    // The gate a creation's session holds for its life.
    update::UpdateGate* gate = nullptr;
    approval::ApprovedCall call;
};

struct PtyCreateOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyCreate;
    using Answer = PtyCreateResult;
    static std::vector<std::string_view> operation_types() { return {"pty_create"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_create_message(approved);
    }
    static update::UpdateGate& update_gate(const Request& request) { return *request.gate; }
    static base::Result<Answer, approval::PageError>
    run(const Request& request, const Message& message, approval::OperationGuards& guards,
        std::shared_ptr<OutputSink> sink, const CreateOptions& options);
};

struct PtyInputOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyInput;
    using Answer = void;
    static std::vector<std::string_view> operation_types() { return {"pty_input"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_input_message(approved);
    }
    // Starts no work an update could cut short (the session it acts on holds the gate already),
    // so an installation in progress does not change its answer.
    static constexpr bool pipeline_takes_update_operation = false;
    static base::Result<Answer, approval::PageError>
    run(const Request& request, const Message& message, approval::OperationGuards& guards);
};

struct PtyResizeOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyResize;
    using Answer = void;
    static std::vector<std::string_view> operation_types() { return {"pty_resize"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_resize_message(approved);
    }
    // Starts no work an update could cut short (the session it acts on holds the gate already),
    // so an installation in progress does not change its answer.
    static constexpr bool pipeline_takes_update_operation = false;
    static base::Result<Answer, approval::PageError>
    run(const Request& request, const Message& message, approval::OperationGuards& guards);
};

struct PtyKillOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyKill;
    using Answer = void;
    static std::vector<std::string_view> operation_types() { return {"pty_kill"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_kill_message(approved);
    }
    // Starts no work an update could cut short (the session it acts on holds the gate already),
    // so an installation in progress does not change its answer.
    static constexpr bool pipeline_takes_update_operation = false;
    static base::Result<Answer, approval::PageError>
    run(const Request& request, const Message& message, approval::OperationGuards& guards);
};

} // namespace terminals
