#pragma once
// The stream command as the shell sees it: its arguments are taken from the invocation on the
// main thread, inside the call, together with the page generation of that moment; then the
// command runs as a task through the approval pipeline and answers the invocation when it ends.

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "approval/pipeline_services_adapter.h"
#include "base/result.h"
#include "shell/channel.h"
#include "shell/invocation.h"
#include "streams/stream_command.h"

namespace streams {

struct AuthorizedStreamRequest {
    StreamRequest request;
    // Bound to the calling page: it fails once that page is gone.
    shell::Channel on_event;

    // Main thread, inside the router's call, after the approved call was taken: `onEvent`, the
    // diagnostic arguments and the flags. Fails with the shell's argument or channel error; the
    // diagnostic arguments and flags never fail.
    static base::Result<AuthorizedStreamRequest>
    from_invoke(const shell::Invocation& invocation, approval::ApprovedCall call,
                std::shared_ptr<StreamLifecycle> lifecycle);
};

// The channel id that a diagnostic argument names, or nothing when it is absent, not a text or
// not a channel reference (a malformed diagnostic argument only switches its diagnostic off).
std::optional<std::uint64_t> authorization_diagnostic_channel_id(const nlohmann::json* value);

// The command's task: runs the command with the diagnostic channels the page named and answers
// null or the error value.
approval::ApprovedResult<StreamOperation>
run_authorized_stream_command(AuthorizedStreamRequest request,
                              const shell::InvocationPtr& invocation,
                              approval::PipelineServices services);

} // namespace streams

// The stream command on the command surface: its page generation is the program's stream
// lifecycle's at the moment of the call.
template <> struct approval::ApprovedCommand<streams::StreamOperation> {
    using Call = streams::AuthorizedStreamRequest;
    template <class Program>
    static base::Result<Call> take(const shell::Invocation& invocation, ApprovedCall call,
                                   Program& program) {
        return Call::from_invoke(invocation, std::move(call), program.streams());
    }
    static ApprovedResult<streams::StreamOperation>
    run(Call call, const shell::InvocationPtr& invocation, PipelineServices services) {
        return streams::run_authorized_stream_command(std::move(call), invocation,
                                                      std::move(services));
    }
};
