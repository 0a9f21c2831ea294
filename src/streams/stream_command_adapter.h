#pragma once
// The stream command as the shell sees it: its arguments are taken from the invocation on the
// main thread, inside the call, together with the page generation of that moment; then the
// command runs as a task through the approval pipeline and answers the invocation when it ends.

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "shell/channel.h"
#include "shell/invocation.h"
#include "streams/stream_command.h"

namespace keep_awake {
class KeepAwake;
}

namespace streams {

struct AuthorizedStreamRequest {
    StreamRequest request;
    // Bound to the calling page: it fails once that page is gone.
    shell::Channel on_event;

    // Main thread, inside the router's call. Fails with the shell's argument or channel error;
    // the diagnostic arguments and flags never fail.
    static base::Result<AuthorizedStreamRequest>
    from_invoke(const shell::Invocation& invocation,
                std::shared_ptr<streams::StreamLifecycle> lifecycle);
};

// The channel id that a diagnostic argument names, or nothing when it is absent, not a text or
// not a channel reference (a malformed diagnostic argument only switches its diagnostic off).
std::optional<std::uint64_t> authorization_diagnostic_channel_id(const nlohmann::json* value);

// The command's task: redeems on the caller URL the bridge verified, runs the command and answers
// the invocation with null or the error value.
void respond_authorized_stream_command(AuthorizedStreamRequest request,
                                       const shell::InvocationPtr& invocation,
                                       std::shared_ptr<const keep_awake::KeepAwake> keep_awake);

} // namespace streams
