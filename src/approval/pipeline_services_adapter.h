#pragma once
// The approved-operation pipeline as the shell's command surface runs it: the approved call taken
// from the invocation, the pipeline's services built from it, and what each operation's adapter
// supplies so that an approved command is declared with its name alone.

#include <memory>

#include "approval/approved_operation.h"
#include "base/result.h"
#include "shell/invocation.h"

namespace approval {

// Main thread, inside the router's call: "authorizationId" (a text) and "message" (any JSON
// value), with the shell's argument errors.
base::Result<ApprovedCall> approved_call(const shell::Invocation& invocation);

// Redeems on the URL the bridge verified when it admitted the call (the page that asked, not
// whatever the view shows by the time the task runs) and touches keep-awake on redemption when
// it is part of the program. Observers are left empty for the caller to fill.
PipelineServices pipeline_services(const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake);

// What an approved operation needs around the pipeline as a page command, supplied by the
// operation's adapter in a specialisation of this template:
//   using Call = ...;  the operation's request with what else the task needs (a page channel),
//                      taken in the call; copyable
//   template <class Program>
//   static base::Result<Call> take(const shell::Invocation&, ApprovedCall, Program&);
//     main thread, inside the call, after the approved call was taken: the remaining arguments,
//     and the parts of the program (the composition root) the operation acts on
//   static ApprovedResult<Operation> run(Call, const shell::InvocationPtr&, PipelineServices);
//     on the task: runs the pipeline; the command surface answers the invocation from the result
template <class Operation> struct ApprovedCommand;

} // namespace approval
