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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "approval/approved_operation.h"
#include "base/file.h"
#include "base/result.h"
#include "processes/child_environment.h"
#include "terminals/pseudo_terminal.h"
#include "update/update_safety.h"

namespace terminals {

inline constexpr std::string_view invalid_create_text = "Invalid authorized PTY";
inline constexpr std::string_view invalid_input_text = "Invalid authorized PTY input";
inline constexpr std::string_view invalid_resize_text = "Invalid authorized PTY resize";
inline constexpr std::string_view invalid_kill_text = "Invalid authorized PTY kill";
inline constexpr std::string_view session_stopped_text = "PTY session stopped";

// Where a session's output and its exit record go: the page channel `onData`. A send that fails
// means the page is gone, and the session then ends by itself.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Sends one text (an output piece or the exit record's JSON text).
    virtual base::Result<void> send(std::string text) = 0;
    // Bytes sent and not yet delivered to the page.
    virtual std::size_t undelivered_bytes() const = 0;
    // Whether the page is still there. A silent shell sends nothing that could fail, so the
    // waiter asks this between its looks at the child.
    virtual bool page_alive() const = 0;
};

// The reader pauses while this much output waits undelivered: the terminal then fills and the
// program in it waits, so a fast producer cannot grow the program's memory without bound.
inline constexpr std::size_t default_undelivered_limit = 4u << 20;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The session's input writer over a non-blocking, close-on-exec duplicate of the master. Once
// the session is stopped every write fails with "PTY session stopped".
class CancellableWriter {
public:
    CancellableWriter(base::UniqueFd descriptor, StopFlag cancelled)
        : m_descriptor(std::move(descriptor)), m_cancelled(std::move(cancelled)) {}

    // One write: the number of bytes written. A full terminal input buffer is waited out in
    // 10 ms steps while the session runs.
    base::Result<std::size_t> write(std::string_view bytes);
    // Writes every byte; empty input succeeds at once without touching the terminal.
    base::Result<void> write_all(std::string_view bytes);
    // Nothing is buffered here.
    base::Result<void> flush() { return base::ok(); }

private:
    base::UniqueFd m_descriptor;
    StopFlag m_cancelled;
};

// One live session. Released in this order when the entry is dropped: the update-gate guard, the
// master (closing it), the writer handle, the flag.
struct PtySession {
    std::optional<update_safety::Operation> update_operation;
    std::unique_ptr<PseudoTerminalMaster> master;
    std::shared_ptr<std::pair<std::mutex, std::unique_ptr<CancellableWriter>>> writer;
    StopFlag cancelled;

    PtySession() = default;
    PtySession(PtySession&&) noexcept = default;
    PtySession& operator=(PtySession&&) noexcept = default;
    ~PtySession();
};

struct SessionMap {
    std::mutex mutex;
    std::unordered_map<std::string, PtySession> sessions;
};

// The approved creation message. Width and height already carry their defaults.
struct AuthorizedPtyCreate {
    std::string session_id;
    std::string command;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<std::string> cwd;
    std::optional<std::vector<std::pair<std::string, std::string>>> env;
};
struct AuthorizedPtyInput {
    std::string session_id;
    std::string data;
};
struct AuthorizedPtyResize {
    std::string session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct AuthorizedPtyKill {
    std::string session_id;
};

base::Result<AuthorizedPtyCreate> read_create_message(const nlohmann::json& message);
base::Result<AuthorizedPtyInput> read_input_message(const nlohmann::json& message);
base::Result<AuthorizedPtyResize> read_resize_message(const nlohmann::json& message);
base::Result<AuthorizedPtyKill> read_kill_message(const nlohmann::json& message);

struct PtyCreateResult {
    std::optional<std::uint32_t> pid;
    std::string session_id;
};
// Compact JSON, members in record order: pid, session_id.
std::string to_json_text(const PtyCreateResult& result);

// The exit record's JSON text: exitCode, sessionId, type "exit", keys in byte order.
std::string exit_record_text(int exit_code, const std::string& session_id);

// What a creation needs besides the message.
struct CreateOptions {
    // The program to run in the terminal: the user's shell (only its path is used).
    std::string shell;
    // LD_LIBRARY_PATH for the child, decided for the program's own environment.
    child_environment::LibraryPathOverride library_path;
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

    // With the manager lock held: opens the terminal, starts the program, registers the session
    // and starts its waiter. `update_operation` is kept by the session for its life. Nothing is
    // left behind on failure: no entry, no thread, no child.
    base::Result<PtyCreateResult> create(const AuthorizedPtyCreate& message,
                                         update_safety::Operation update_operation,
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
    std::size_t session_count();

private:
    std::mutex m_mutex;
    std::shared_ptr<SessionMap> m_sessions;
};

// The steps after authorization, each taking the manager lock itself.
base::Result<PtyCreateResult> execute_pty_create(PtyManager& manager,
                                                 const AuthorizedPtyCreate& message,
                                                 update_safety::Operation update_operation,
                                                 std::shared_ptr<OutputSink> sink,
                                                 const CreateOptions& options);
// Writes `data` whole; blocks while the terminal's input buffer is full.
base::Result<void> execute_pty_input(PtyManager& manager, const std::string& session_id,
                                     std::string_view data);
base::Result<void> execute_pty_resize(PtyManager& manager, const std::string& session_id,
                                      TerminalSize size);
void execute_pty_kill(PtyManager& manager, const std::string& session_id);

// The four approved terminal commands as operations of the approval pipeline.
struct PtyRequest {
    std::shared_ptr<PtyManager> manager;
    // The gate a creation's session holds for its life.
    update_safety::UpdateGate* gate = nullptr;
    std::string authorization_id;
    std::shared_ptr<const nlohmann::json> message;
};

struct PtyCreateOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyCreate;
    static std::vector<std::string_view> operation_types() { return {"pty_create"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_create_message(approved);
    }
    static update_safety::UpdateGate& update_gate(const Request& request) { return *request.gate; }
    // JSON null with `created` filled on success, else the error text.
    static nlohmann::json run(const Request& request, const Message& message,
                              approval::OperationGuards& guards, std::shared_ptr<OutputSink> sink,
                              const CreateOptions& options,
                              std::optional<PtyCreateResult>& created);
};

struct PtyInputOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyInput;
    static std::vector<std::string_view> operation_types() { return {"pty_input"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_input_message(approved);
    }
    // Starts no work an update could cut short (the session it acts on holds the gate already),
    // so an installation in progress does not change its answer.
    static constexpr bool pipeline_takes_update_operation = false;
    static nlohmann::json run(const Request& request, const Message& message,
                              approval::OperationGuards& guards);
};

struct PtyResizeOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyResize;
    static std::vector<std::string_view> operation_types() { return {"pty_resize"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_resize_message(approved);
    }
    // Starts no work an update could cut short (the session it acts on holds the gate already),
    // so an installation in progress does not change its answer.
    static constexpr bool pipeline_takes_update_operation = false;
    static nlohmann::json run(const Request& request, const Message& message,
                              approval::OperationGuards& guards);
};

struct PtyKillOperation {
    using Request = PtyRequest;
    using Message = AuthorizedPtyKill;
    static std::vector<std::string_view> operation_types() { return {"pty_kill"}; }
    static base::Result<Message> read(const nlohmann::json& approved) {
        return read_kill_message(approved);
    }
    // Starts no work an update could cut short (the session it acts on holds the gate already),
    // so an installation in progress does not change its answer.
    static constexpr bool pipeline_takes_update_operation = false;
    static nlohmann::json run(const Request& request, const Message& message,
                              approval::OperationGuards& guards);
};

} // namespace terminals
