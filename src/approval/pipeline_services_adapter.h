#pragma once
// The approved-operation pipeline's services as a command task builds them from the shell's
// invocation.

#include <memory>

#include "approval/approved_operation.h"
#include "shell/invocation.h"

namespace approval {

// Redeems on the URL the bridge verified when it admitted the call (the page that asked, not
// whatever the view shows by the time the task runs) and touches keep-awake on redemption when
// it is part of the program. Observers are left empty for the caller to fill.
PipelineServices pipeline_services(const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake);

} // namespace approval
