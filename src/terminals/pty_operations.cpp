/*
 * Carries out the approved terminal commands by handing each message, already read, to the
 * matching execute function on the request's manager, which must be set.
 */
#include "terminals/pty_operations.h"

#include <nlohmann/json.hpp>

namespace terminals {

approval::ApprovedResult<PtyCreateOperation>
PtyCreateOperation::run(const Request& request, const Message& message,
                        approval::OperationGuards& guards, std::shared_ptr<OutputSink> sink,
                        const CreateOptions& options) {
    // The session keeps the pipeline's update guard for its whole life.
    update::Operation update = std::move(*guards.update);
    // Moving the value out leaves the optional engaged, so it is emptied here; the hold then
    // travels on with `update` alone.
    guards.update.reset();
    return KESH_TRY(
        execute_pty_create(*request.manager, message, std::move(update), std::move(sink), options));
}

approval::ApprovedResult<PtyInputOperation>
PtyInputOperation::run(const Request& request, const Message& message, approval::OperationGuards&) {
    KESH_TRY_VOID(execute_pty_input(*request.manager, message.session_id, message.data));
    return {};
}

approval::ApprovedResult<PtyResizeOperation> PtyResizeOperation::run(const Request& request,
                                                                     const Message& message,
                                                                     approval::OperationGuards&) {
    // TerminalSize takes rows first: 80 columns by 24 rows go in as {24, 80}.
    KESH_TRY_VOID(execute_pty_resize(*request.manager, message.session_id,
                                     TerminalSize{message.rows, message.cols}));
    return {};
}

approval::ApprovedResult<PtyKillOperation>
PtyKillOperation::run(const Request& request, const Message& message, approval::OperationGuards&) {
    // Only sets the session's flag, so success is answered before the shell has ended, and for an
    // unknown id too.
    execute_pty_kill(*request.manager, message.session_id);
    return {};
}

} // namespace terminals
