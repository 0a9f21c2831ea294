#pragma once
// The terminal commands as the shell sees them: their arguments are taken from the invocation on
// the main thread, inside the call; the approved ones then run as tasks through the approval
// pipeline and answer the invocation when done.

#include <memory>
#include <string>

#include "base/result.h"
#include "shell/channel.h"
#include "shell/invocation.h"
#include "terminals/pty_manager.h"

namespace keep_awake {
class KeepAwake;
}

namespace terminals {

struct AuthorizedPtyRequest {
    PtyRequest request;
    // Only for a creation: the page channel `onData`, bound to the calling page, so that a
    // session whose page is gone fails its next send and ends.
    std::optional<shell::Channel> on_data;

    // Main thread, inside the router's call: `authorizationId`, `message` and, with
    // `OnData::required`, `onData`. Fails with the shell's argument error.
    enum class OnData { required, absent };
    static base::Result<AuthorizedPtyRequest> from_invoke(const shell::Invocation& invocation,
                                                          std::shared_ptr<PtyManager> manager,
                                                          update::UpdateGate& gate, OnData on_data);
};

// The tasks of the four approved commands: redeem on the caller URL the bridge verified, run, and
// answer the invocation (a creation with its PtyCreateResult, the others with null) or reject it
// with the error text.
void respond_authorized_pty_create(AuthorizedPtyRequest request,
                                   const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake);
void respond_authorized_pty_input(AuthorizedPtyRequest request,
                                  const shell::InvocationPtr& invocation,
                                  std::shared_ptr<const keep_awake::KeepAwake> keep_awake);
void respond_authorized_pty_resize(AuthorizedPtyRequest request,
                                   const shell::InvocationPtr& invocation,
                                   std::shared_ptr<const keep_awake::KeepAwake> keep_awake);
void respond_authorized_pty_kill(AuthorizedPtyRequest request,
                                 const shell::InvocationPtr& invocation,
                                 std::shared_ptr<const keep_awake::KeepAwake> keep_awake);

} // namespace terminals
