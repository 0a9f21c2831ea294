#pragma once
// The terminal commands as the shell sees them: their arguments are taken from the invocation on
// the main thread, inside the call; the approved ones then run as tasks through the approval
// pipeline and answer the invocation when done.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "approval/pipeline_services_adapter.h"
#include "base/result.h"
#include "shell/channel.h"
#include "shell/invocation.h"
#include "terminals/pty_operations.h"

namespace terminals {

struct AuthorizedPtyRequest {
    PtyRequest request;
    // Only for a creation: the page channel `onData`, bound to the calling page, so that a
    // session whose page is gone fails its next send and ends.
    std::optional<shell::Channel> on_data;

    // Main thread, inside the router's call, after the approved call was taken: with
    // `OnData::required`, `onData`. Fails with the shell's argument error.
    enum class OnData { required, absent };
    static base::Result<AuthorizedPtyRequest> from_invoke(const shell::Invocation& invocation,
                                                          approval::ApprovedCall call,
                                                          std::shared_ptr<PtyManager> manager,
                                                          update::UpdateGate& gate, OnData on_data);
};

// The tasks of the four approved commands: a creation answers its PtyCreateResult, the others
// nothing.
approval::ApprovedResult<PtyCreateOperation>
run_authorized_pty(PtyCreateOperation, AuthorizedPtyRequest request,
                   approval::PipelineServices services);
template <class Operation>
approval::ApprovedResult<Operation> run_authorized_pty(Operation, AuthorizedPtyRequest request,
                                                       approval::PipelineServices services) {
    return approval::run_approved<Operation>(request.request, services);
}

// A terminal command on the command surface: it acts on the program's sessions, and a creation's
// session holds the program's update gate.
template <class Operation> struct PtyCommand {
    using Call = AuthorizedPtyRequest;
    template <class Program>
    static base::Result<Call> take(const shell::Invocation& invocation, approval::ApprovedCall call,
                                   Program& program) {
        return Call::from_invoke(
            invocation, std::move(call), program.terminals(), program.update_gate(),
            std::is_same_v<Operation, PtyCreateOperation> ? Call::OnData::required
                                                          : Call::OnData::absent);
    }
    static approval::ApprovedResult<Operation> run(Call call, const shell::InvocationPtr&,
                                                   approval::PipelineServices services) {
        return run_authorized_pty(Operation{}, std::move(call), std::move(services));
    }
};

} // namespace terminals

template <>
struct approval::ApprovedCommand<terminals::PtyCreateOperation>
    : terminals::PtyCommand<terminals::PtyCreateOperation> {};
template <>
struct approval::ApprovedCommand<terminals::PtyInputOperation>
    : terminals::PtyCommand<terminals::PtyInputOperation> {};
template <>
struct approval::ApprovedCommand<terminals::PtyResizeOperation>
    : terminals::PtyCommand<terminals::PtyResizeOperation> {};
template <>
struct approval::ApprovedCommand<terminals::PtyKillOperation>
    : terminals::PtyCommand<terminals::PtyKillOperation> {};
