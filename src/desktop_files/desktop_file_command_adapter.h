#pragma once
// The file commands as the shell sees them: `authorized_desktop_file_request` takes its
// arguments in the call and runs as a task through the approval pipeline;
// `probe_desktop_file_bridge` runs as a task without arguments or approval.

#include <utility>

#include "approval/pipeline_services_adapter.h"
#include "base/result.h"
#include "desktop_files/desktop_file_command.h"
#include "shell/invocation.h"

namespace desktop_files {

void respond_probe_desktop_file_bridge(const shell::InvocationPtr& invocation,
                                       update::UpdateGate& gate);

} // namespace desktop_files

// The file request on the command surface: nothing beyond the approved call is taken.
template <> struct approval::ApprovedCommand<desktop_files::DesktopFileOperation> {
    using Call = desktop_files::DesktopFileRequest;
    template <class Program>
    static base::Result<Call> take(const shell::Invocation&, ApprovedCall call, Program& program) {
        Call request;
        request.call = std::move(call);
        // Writes, appends and removals hold the program's update gate while they run.
        request.engine.gate = &program.update_gate();
        return request;
    }
    static ApprovedResult<desktop_files::DesktopFileOperation>
    run(Call call, const shell::InvocationPtr&, PipelineServices services) {
        return desktop_files::authorized_desktop_file_request(call, services);
    }
};
