#pragma once
// The file commands as the shell sees them: `authorized_desktop_file_request` takes its
// arguments in the call and runs as a task through the approval pipeline;
// `probe_desktop_file_bridge` runs as a task without arguments or approval.

#include <memory>

#include "base/result.h"
#include "desktop_files/desktop_file_command.h"
#include "shell/invocation.h"

namespace keep_awake {
class KeepAwake;
}

namespace desktop_files {

// Main thread, inside the router's call: "authorizationId" (text) and "message" (any JSON value),
// with the shell's argument errors. Writes, appends and removals hold `gate` while they run.
base::Result<DesktopFileRequest>
desktop_file_request_from_invoke(const shell::Invocation& invocation,
                                 update_safety::UpdateGate& gate);

// The command's task: redeems on the caller URL the bridge verified, runs the request and answers
// the invocation with the engine's answer or the error text.
void respond_authorized_desktop_file_request(
    DesktopFileRequest request, const shell::InvocationPtr& invocation,
    std::shared_ptr<const keep_awake::KeepAwake> keep_awake);

void respond_probe_desktop_file_bridge(const shell::InvocationPtr& invocation,
                                       update_safety::UpdateGate& gate);

} // namespace desktop_files
