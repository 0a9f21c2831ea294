#pragma once
// Terminal sessions: the page opens a pseudo-terminal running the user's shell (or one command
// line in it), receives its output as text on a page channel, types into it, resizes and ends it.
// Every session was approved by the service (approval/approved_operation.h runs the four approved
// commands); the page names each session by an id of its own choosing.
//
// Each session has two threads: the waiter, which waits for the child (or ends it once the
// session is stopped), removes the session's entry and sends the one exit record; and the reader,
// which streams the terminal's output. Both, and the input writer, stop when the session's
// `cancelled` flag is set.
//
// Lock order: the manager lock before the sessions lock, never the reverse. Waiters take only the
// sessions lock, so they can remove their entries while the exit work holds the manager lock and
// waits for the map to empty.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "processes/child_environment.h"
#include "terminals/pseudo_terminal.h"
#include "terminals/pty_messages.h"
#include "terminals/pty_session.h"
#include "update/update_safety.h"

namespace terminals {

// What a creation needs besides the message.
struct CreateOptions {
    // The program to run in the terminal: the user's shell (only its path is used).
    std::string shell;
    // LD_LIBRARY_PATH for the child, decided for the program's own environment.
    processes::LibraryPathOverride library_path;
    // The program's own environment, to which the changes are applied.
    std::vector<std::string> base_environment;
    std::size_t undelivered_limit = default_undelivered_limit;
};
// The options for the running program: the user's shell, the application-image rule and our
// environment of this moment.
CreateOptions current_create_options();

// The shell's arguments for `command`: none for the empty text (an interactive shell), else a
// flag and the command. "/C" only for a shell whose file name is cmd or cmd.exe.
std::vector<std::string> shell_arguments(const std::string& shell, const std::string& command);

class PtyManager {
public:
    PtyManager();
    PtyManager(const PtyManager&) = delete;
    PtyManager& operator=(const PtyManager&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

    // Opens the terminal and registers the session (taking the manager lock for that alone), then
    // starts the program and the session's waiter without holding a lock; a kill during the start
    // gives it up, and so does the page of `sink` going away. `update_operation` is kept by the
    // session for its life. Nothing is left behind on failure: no entry, no thread, no child.
    base::Result<PtyCreateResult> create(const AuthorizedPtyCreate& message,
                                         update::Operation update_operation,
                                         std::shared_ptr<OutputSink> sink,
                                         const CreateOptions& options);
    // With the manager lock held: marks the session stopping; its waiter ends it. An unknown id
    // is no error.
    void kill(const std::string& session_id);
    // With the manager lock held: the writer handle of a session.
    base::Result<std::shared_ptr<std::pair<std::mutex, std::unique_ptr<CancellableWriter>>>>
    writer(const std::string& session_id);
    // With the manager lock held: resizes a session's terminal.
    base::Result<void> resize(const std::string& session_id, TerminalSize size);

    std::vector<std::string> session_ids();
    // Sessions that have not ended whole: under an id, or with their id free again and still
    // being ended.
    std::size_t session_count();

private:
    std::mutex m_mutex;
    std::shared_ptr<SessionMap> m_sessions;
};

// The steps after authorization, each taking the manager lock itself (a creation only while it
// registers the session).
base::Result<PtyCreateResult> execute_pty_create(PtyManager& manager,
                                                 const AuthorizedPtyCreate& message,
                                                 update::Operation update_operation,
                                                 std::shared_ptr<OutputSink> sink,
                                                 const CreateOptions& options);
// Writes `data` whole; blocks while the terminal's input buffer is full.
base::Result<void> execute_pty_input(PtyManager& manager, const std::string& session_id,
                                     std::string_view data);
base::Result<void> execute_pty_resize(PtyManager& manager, const std::string& session_id,
                                      TerminalSize size);
void execute_pty_kill(PtyManager& manager, const std::string& session_id);

} // namespace terminals
