#pragma once
// The stream command as the shell sees it: its arguments are taken from the invocation on the
// main thread, inside the call, together with the page generation of that moment; then the
// command runs as a task and answers the invocation itself when it ends.

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "shell/channel.h"
#include "shell/invocation.h"
#include "stream_command/stream_command.h"

namespace shell {
class WebView;
}

namespace stream_command {

struct AuthorizedStreamRequest {
    StreamRequest request;
    // The calling window's web view; the page channels are bound to its page.
    std::shared_ptr<shell::WebView> webview;
    shell::Channel on_event;

    // Main thread, inside the router's call. Fails with the shell's argument or channel error;
    // the diagnostic arguments and flags never fail.
    static base::Result<AuthorizedStreamRequest>
    from_invoke(const shell::InvocationPtr& invocation);
};

// The channel id that a diagnostic argument names, or nothing when it is absent, not a text or
// not a channel reference (a malformed diagnostic argument only switches its diagnostic off).
std::optional<std::uint64_t> authorization_diagnostic_channel_id(const nlohmann::json* value);

// The command's task: runs the command and answers the invocation with null or the error value.
void respond_authorized_stream_command(AuthorizedStreamRequest request,
                                       shell::InvocationPtr invocation);

} // namespace stream_command
