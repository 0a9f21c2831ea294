#include "terminals/pty_manager.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "base/thread.h"
#include "base/unicode_text.h"
#include "processes/platform.h"

namespace terminals {
namespace {

const base::log::Target pty_log("pty");

constexpr std::chrono::milliseconds poll_interval{10};
constexpr std::chrono::seconds reader_grace{2};
constexpr std::size_t read_size = 4096;
constexpr std::size_t thread_stack_size = 512 * 1024;

using WriterHandle = std::shared_ptr<std::pair<std::mutex, std::unique_ptr<CancellableWriter>>>;

// Waits until `descriptor` is ready for `events` or one poll interval passed.
void wait_ready(int descriptor, short events) {
    pollfd entry{descriptor, events, 0};
    ::poll(&entry, 1, static_cast<int>(poll_interval.count()));
}

// ---------------------------------------------------------------------------------------------
// Messages

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

base::Error invalid(std::string_view text) {
    return base::fail(base::ErrorKind::invalid_input, std::string(text));
}

base::Result<std::string> required_text(const nlohmann::json& object, const char* name,
                                        std::string_view invalid_text) {
    const auto* value = member(object, name);
    if (!value || !value->is_string())
        return invalid(invalid_text);
    return value->get<std::string>();
}

// A whole number from 0 to 65535; a fraction, a text of digits or anything else is refused.
base::Result<std::uint16_t> dimension(const nlohmann::json& value, std::string_view invalid_text) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    return invalid(invalid_text);
}

base::Result<std::uint16_t> optional_dimension(const nlohmann::json& object, const char* name,
                                               std::uint16_t fallback) {
    const auto* value = member(object, name);
    if (!value || value->is_null())
        return fallback;
    return dimension(*value, invalid_create_text);
}

// ---------------------------------------------------------------------------------------------
// The session's threads

struct ExitSent {
    std::mutex mutex;
    bool sent = false;
};

struct ReaderState {
    base::UniqueFd reader;
    std::shared_ptr<OutputSink> sink;
    StopFlag cancelled;
    std::shared_ptr<ExitSent> exit_sent;
    std::size_t undelivered_limit;
    std::shared_ptr<std::atomic<bool>> finished;
    // Set while the reader leaves output in the terminal because the page is behind.
    std::shared_ptr<std::atomic<bool>> held_back;
};

// Sends `text` unless the exit record went first. False when the reader must end.
bool send_piece(ReaderState& state, std::string text) {
    std::lock_guard lock(state.exit_sent->mutex);
    if (state.exit_sent->sent)
        return false;
    if (!state.sink->send(std::move(text))) {
        // The page is gone: the waiter ends the session.
        state.cancelled->store(true);
        return false;
    }
    return true;
}

// Streams the terminal's output until it ends or the session stops.
void read_output(ReaderState& state) {
    if (state.cancelled->load())
        return;
    base::Utf8StreamDecoder decoder;
    char buffer[read_size];
    for (;;) {
        const bool behind = state.sink->undelivered_bytes() > state.undelivered_limit;
        state.held_back->store(behind);
        if (behind) {
            // The page is behind: leave the output in the terminal until it catches up.
            std::this_thread::sleep_for(poll_interval);
        } else {
            const ssize_t count = ::read(state.reader.get(), buffer, sizeof buffer);
            if (count < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    wait_ready(state.reader.get(), POLLIN);
                } else if (error == EIO) {
                    break; // every process closed the slave side
                } else if (error != EINTR) {
                    pty_log.warn("PTY reader failed: {}", std::strerror(error));
                    state.cancelled->store(true);
                    return;
                }
            } else if (count == 0) {
                break;
            } else if (auto text = decoder.decode(
                           std::string_view(buffer, static_cast<std::size_t>(count)));
                       text && !send_piece(state, std::move(*text))) {
                return;
            }
        }
        if (state.cancelled->load())
            return;
    }
    if (auto rest = decoder.finish())
        send_piece(state, std::move(*rest));
}

struct WaiterState {
    std::string session_id;
    base::UniqueFd reader;
    std::shared_ptr<TerminalChild> child;
    std::shared_ptr<OutputSink> sink;
    StopFlag cancelled;
    std::shared_ptr<SessionMap> sessions;
    std::size_t undelivered_limit;
    update_safety::UpdateGate* gate;
};

// Ends the shell (its own hang-up, then an outright kill) and then everything else of its
// session: background jobs, processes that ignore the hang-up or left the shell's group. The
// session is confirmed empty before the entry (and its update-gate hold) goes.
int end_stopped_session(WaiterState& state) {
    (void)state.child->end();
    auto code = state.child->wait();
    (void)platform::end_session(state.child->pid(),
                                state.gate ? *state.gate : update_safety::UPDATE_GATE);
    return code ? *code : -1;
}

// Waits for the child (ending it and its session once the session is stopped) and answers its
// exit code.
int wait_for_child(WaiterState& state) {
    while (!state.cancelled->load()) {
        auto status = state.child->try_wait();
        if (!status) {
            (void)end_stopped_session(state);
            return -1;
        }
        if (*status)
            return **status;
        // The pidfd turns readable when the child exits; the flag is looked at in between.
        wait_ready(state.child->pidfd(), POLLIN);
        // A session whose page is gone ends, even when its shell has nothing to say.
        if (!state.sink->page_alive())
            state.cancelled->store(true);
    }
    return end_stopped_session(state);
}

// The waiter thread's body.
void supervise_pty(WaiterState state) {
    auto exit_sent = std::make_shared<ExitSent>();
    auto reader_finished = std::make_shared<std::atomic<bool>>(false);
    auto reader_held_back = std::make_shared<std::atomic<bool>>(false);
    auto reader_thread =
        base::Thread::spawn("pty-reader", thread_stack_size,
                            [reader = std::make_shared<ReaderState>(ReaderState{
                                 std::move(state.reader), state.sink, state.cancelled, exit_sent,
                                 state.undelivered_limit, reader_finished, reader_held_back})] {
                                read_output(*reader);
                                // The descriptor closes before the waiter may look at the flag.
                                reader->reader.reset();
                                reader->finished->store(true);
                            });
    if (!reader_thread) {
        // Without a reader nobody drains the terminal: end the session rather than keep a shell
        // the page cannot see.
        pty_log.warn("PTY reader could not start: {}", reader_thread.error());
        state.cancelled->store(true);
        reader_finished->store(true);
    }

    const int exit_code = wait_for_child(state);

    std::optional<PtySession> removed;
    {
        std::lock_guard lock(state.sessions->mutex);
        auto entry = state.sessions->sessions.find(state.session_id);
        // The id may already name a newer session: only our own entry (by its flag) is removed.
        if (entry != state.sessions->sessions.end() && entry->second.cancelled == state.cancelled) {
            removed.emplace(std::move(entry->second));
            state.sessions->sessions.erase(entry);
        }
    }
    // Outside the lock: this releases the update-gate guard and closes the master.
    removed.reset();

    // A background process may keep the slave open after the shell ended; its output is not
    // waited for longer than the grace. Only time in which the reader was free to read counts:
    // while the page is behind, what the shell wrote is still in the terminal, and it all goes
    // to the page before the exit record. A page that goes away ends the wait, and a stop ends
    // the reader.
    std::chrono::steady_clock::duration free_time{};
    auto last = std::chrono::steady_clock::now();
    while (!reader_finished->load() && free_time < reader_grace && state.sink->page_alive()) {
        std::this_thread::sleep_for(poll_interval);
        const auto now = std::chrono::steady_clock::now();
        if (!reader_held_back->load())
            free_time += now - last;
        last = now;
    }
    state.cancelled->store(true);
    if (reader_thread) {
        if (reader_finished->load())
            reader_thread->join();
        else
            reader_thread->detach();
    }

    std::lock_guard lock(exit_sent->mutex);
    exit_sent->sent = true;
    (void)state.sink->send(exit_record_text(exit_code, state.session_id));
}

std::optional<std::string> account_shell() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_shell || !*found->pw_shell)
        return std::nullopt;
    return std::string(found->pw_shell);
}

std::string with_cause(std::string_view prefix, const std::string& cause) {
    return std::string(prefix) + cause;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Messages

base::Result<AuthorizedPtyCreate> read_create_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_create_text);
    AuthorizedPtyCreate result;
    result.session_id = KESH_TRY(required_text(message, "sessionId", invalid_create_text));
    result.command = KESH_TRY(required_text(message, "command", invalid_create_text));
    result.cols = KESH_TRY(optional_dimension(message, "cols", 80));
    result.rows = KESH_TRY(optional_dimension(message, "rows", 24));
    if (const auto* cwd = member(message, "cwd"); cwd && !cwd->is_null()) {
        if (!cwd->is_string())
            return invalid(invalid_create_text);
        result.cwd = cwd->get<std::string>();
    }
    if (const auto* env = member(message, "env"); env && !env->is_null()) {
        if (!env->is_object())
            return invalid(invalid_create_text);
        result.env.emplace();
        for (const auto& [name, value] : env->items()) {
            if (!value.is_string() ||
                !base::process::is_valid_variable(name, value.get_ref<const std::string&>()))
                return invalid(invalid_create_text);
            result.env->emplace_back(name, value.get<std::string>());
        }
    }
    // A NUL would cut the text short where the system reads it: the child would run something
    // other than what was approved.
    if (has_nul(result.command) || (result.cwd && has_nul(*result.cwd)))
        return invalid(invalid_create_text);
    return result;
}

base::Result<AuthorizedPtyInput> read_input_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_input_text);
    AuthorizedPtyInput result;
    result.session_id = KESH_TRY(required_text(message, "sessionId", invalid_input_text));
    result.data = KESH_TRY(required_text(message, "data", invalid_input_text));
    return result;
}

base::Result<AuthorizedPtyResize> read_resize_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_resize_text);
    AuthorizedPtyResize result;
    result.session_id = KESH_TRY(required_text(message, "sessionId", invalid_resize_text));
    const auto* cols = member(message, "cols");
    const auto* rows = member(message, "rows");
    if (!cols || !rows)
        return invalid(invalid_resize_text);
    result.cols = KESH_TRY(dimension(*cols, invalid_resize_text));
    result.rows = KESH_TRY(dimension(*rows, invalid_resize_text));
    return result;
}

base::Result<AuthorizedPtyKill> read_kill_message(const nlohmann::json& message) {
    if (!message.is_object())
        return invalid(invalid_kill_text);
    return AuthorizedPtyKill{KESH_TRY(required_text(message, "sessionId", invalid_kill_text))};
}

std::string to_json_text(const PtyCreateResult& result) {
    base::JsonRecord record;
    if (result.pid)
        record.unsigned_integer("pid", *result.pid);
    else
        record.json("pid", "null");
    record.text("session_id", result.session_id);
    return record.finish();
}

std::string exit_record_text(int exit_code, const std::string& session_id) {
    base::JsonRecord record;
    record.integer("exitCode", exit_code).text("sessionId", session_id).text("type", "exit");
    return record.finish();
}

std::vector<std::string> shell_arguments(const std::string& shell, const std::string& command) {
    if (command.empty())
        return {};
    // Only the Windows command interpreter takes "/C"; a Unix shell that merely lives under a
    // folder named "cmd…" would take it for a file name.
    const auto slash = shell.find_last_of("/\\");
    std::string name = slash == std::string::npos ? shell : shell.substr(slash + 1);
    for (char& character : name)
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    const bool command_interpreter = name == "cmd" || name == "cmd.exe";
    return {command_interpreter ? "/C" : "-c", command};
}

CreateOptions current_create_options() {
    CreateOptions options;
    options.shell = platform::get_shell_config().shell;
    options.library_path = child_environment::appimage_library_path_override();
    options.base_environment = base::process::current_environment();
    return options;
}

// ---------------------------------------------------------------------------------------------
// CancellableWriter

base::Result<std::size_t> CancellableWriter::write(std::string_view bytes) {
    for (;;) {
        if (m_cancelled->load())
            return base::fail(base::ErrorKind::refused, std::string(session_stopped_text));
        const ssize_t written = ::write(m_descriptor.get(), bytes.data(), bytes.size());
        if (written >= 0)
            return static_cast<std::size_t>(written);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_ready(m_descriptor.get(), POLLOUT); // the terminal's input buffer is full
        else if (errno != EINTR)
            return base::last_os_error();
    }
}

base::Result<void> CancellableWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t written = KESH_TRY(write(bytes));
        if (written == 0)
            return base::fail("failed to write whole buffer");
        bytes.remove_prefix(written);
    }
    return base::ok();
}

// ---------------------------------------------------------------------------------------------
// PtySession and PtyManager

PtySession::~PtySession() {
    update_operation.reset();
    master.reset();
    writer.reset();
    cancelled.reset();
}

PtyManager::PtyManager() : m_sessions(std::make_shared<SessionMap>()) {}

base::Result<PtyCreateResult> PtyManager::create(const AuthorizedPtyCreate& message,
                                                 update_safety::Operation update_operation,
                                                 std::shared_ptr<OutputSink> sink,
                                                 const CreateOptions& options) {
    std::unique_lock sessions(m_sessions->mutex);
    if (m_sessions->sessions.contains(message.session_id))
        return base::fail(base::ErrorKind::refused,
                          "Session '" + message.session_id + "' already exists");

    auto terminal = open_pseudo_terminal(TerminalSize{message.rows, message.cols});
    if (!terminal)
        return base::fail(with_cause("Failed to open PTY: ", terminal.error()));

    TerminalCommand command;
    command.program = options.shell;
    command.arguments = shell_arguments(options.shell, message.command);
    command.environment = options.base_environment;
    if (!base::process::find_variable(command.environment, "SHELL"))
        if (auto shell = account_shell())
            base::process::set_variable(command.environment, "SHELL", *shell);
    child_environment::apply(options.library_path, command.environment);
    // After the library rule: the approved message's own LD_LIBRARY_PATH wins.
    if (message.env)
        for (const auto& [name, value] : *message.env)
            base::process::set_variable(command.environment, name, value);

    auto master_descriptor = terminal->master.raw_descriptor();
    if (!master_descriptor)
        return base::fail("Missing Linux PTY descriptor");
    // Shared by every duplicate of the master: reads and writes report would-block, so no thread
    // ever sleeps inside the terminal and a stop is seen within one poll interval.
    const int flags = ::fcntl(*master_descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(*master_descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        return base::fail(with_cause("Failed to configure PTY: ", base::last_os_error().message));
    auto reader = terminal->master.clone_reader();
    if (!reader)
        return base::fail(with_cause("Failed to clone PTY reader: ", reader.error()));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    master_descriptor = terminal->master.raw_descriptor();
    if (!master_descriptor)
        return base::fail("Missing Linux PTY descriptor");
    base::UniqueFd writer_descriptor(::fcntl(*master_descriptor, F_DUPFD_CLOEXEC, 0));
    if (!writer_descriptor)
        return base::fail(
            with_cause("Failed to clone PTY writer: ", base::last_os_error().message));
    auto writer = std::make_unique<CancellableWriter>(std::move(writer_descriptor), cancelled);

    command.working_directory = working_directory_for(message.cwd, command.environment);
    auto program =
        resolve_program(command.program, *command.working_directory, command.environment);
    if (!program)
        return base::fail(with_cause("Failed to spawn command: ", program.error()));
    command.program = *program;
    auto spawned = spawn_in_terminal(command, terminal->slave_path);
    if (!spawned)
        return base::fail(with_cause("Failed to spawn command: ", spawned.error()));
    auto child = std::make_shared<TerminalChild>(std::move(*spawned));
    const pid_t pid = child->pid();
    auto writer_handle = std::make_shared<WriterHandle::element_type>();
    writer_handle->second = std::move(writer);
    // Only the child keeps the slave open now, so its end is the end of the output.
    terminal->slave.reset();

    // The waiter starts before the entry exists; it cannot remove the entry before it is made,
    // since it needs the sessions lock held here.
    auto waiter = base::Thread::spawn(
        "pty-waiter", thread_stack_size,
        [state = std::make_shared<WaiterState>(
             WaiterState{message.session_id, std::move(*reader), child, sink, cancelled, m_sessions,
                         options.undelivered_limit, update_operation.gate()})]() mutable {
            supervise_pty(std::move(*state));
        });
    if (!waiter) {
        // Without a waiter nobody would end the child or remove the entry: end it now.
        (void)child->end();
        (void)child->wait();
        return base::fail("Failed to start PTY session: " + waiter.error());
    }
    waiter->detach();

    PtySession session;
    session.update_operation.emplace(std::move(update_operation));
    session.master = std::make_unique<PseudoTerminalMaster>(std::move(terminal->master));
    session.writer = std::move(writer_handle);
    session.cancelled = std::move(cancelled);
    m_sessions->sessions.emplace(message.session_id, std::move(session));
    sessions.unlock();

    return PtyCreateResult{pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid))
                                   : std::nullopt,
                           message.session_id};
}

void PtyManager::kill(const std::string& session_id) {
    std::lock_guard lock(m_sessions->mutex);
    auto entry = m_sessions->sessions.find(session_id);
    if (entry != m_sessions->sessions.end())
        entry->second.cancelled->store(true);
}

base::Result<WriterHandle> PtyManager::writer(const std::string& session_id) {
    std::lock_guard lock(m_sessions->mutex);
    auto entry = m_sessions->sessions.find(session_id);
    if (entry == m_sessions->sessions.end())
        return base::fail(base::ErrorKind::not_found, "Session '" + session_id + "' not found");
    return entry->second.writer;
}

base::Result<void> PtyManager::resize(const std::string& session_id, TerminalSize size) {
    std::lock_guard lock(m_sessions->mutex);
    auto entry = m_sessions->sessions.find(session_id);
    if (entry == m_sessions->sessions.end())
        return base::fail(base::ErrorKind::not_found, "Session '" + session_id + "' not found");
    if (auto resized = entry->second.master->resize(size); !resized)
        return base::fail(with_cause("Failed to resize PTY: ", resized.error()));
    return base::ok();
}

std::vector<std::string> PtyManager::session_ids() {
    std::lock_guard lock(m_sessions->mutex);
    std::vector<std::string> ids;
    ids.reserve(m_sessions->sessions.size());
    for (const auto& [id, session] : m_sessions->sessions)
        ids.push_back(id);
    return ids;
}

std::size_t PtyManager::session_count() {
    std::lock_guard lock(m_sessions->mutex);
    return m_sessions->sessions.size();
}

// ---------------------------------------------------------------------------------------------
// Commands

base::Result<PtyCreateResult> execute_pty_create(PtyManager& manager,
                                                 const AuthorizedPtyCreate& message,
                                                 update_safety::Operation update_operation,
                                                 std::shared_ptr<OutputSink> sink,
                                                 const CreateOptions& options) {
    auto lock = manager.lock();
    return manager.create(message, std::move(update_operation), std::move(sink), options);
}

base::Result<void> execute_pty_input(PtyManager& manager, const std::string& session_id,
                                     std::string_view data) {
    WriterHandle writer;
    {
        auto lock = manager.lock();
        writer = KESH_TRY(manager.writer(session_id));
    }
    // No program lock is held while the write waits for a full terminal to drain; inputs to
    // this session queue behind the writer's own lock, in the order they take it.
    std::lock_guard lock(writer->first);
    if (auto written = writer->second->write_all(data); !written)
        return base::fail(with_cause("Failed to write to PTY: ", written.error()));
    return writer->second->flush();
}

base::Result<void> execute_pty_resize(PtyManager& manager, const std::string& session_id,
                                      TerminalSize size) {
    auto lock = manager.lock();
    return manager.resize(session_id, size);
}

void execute_pty_kill(PtyManager& manager, const std::string& session_id) {
    auto lock = manager.lock();
    manager.kill(session_id);
}

nlohmann::json PtyCreateOperation::run(const Request& request, const Message& message,
                                       approval::OperationGuards& guards,
                                       std::shared_ptr<OutputSink> sink,
                                       const CreateOptions& options,
                                       std::optional<PtyCreateResult>& created) {
    // The session keeps the pipeline's update guard for its whole life.
    update_safety::Operation update = std::move(*guards.update);
    guards.update.reset();
    auto result =
        execute_pty_create(*request.manager, message, std::move(update), std::move(sink), options);
    if (!result)
        return result.error();
    created = std::move(*result);
    return nullptr;
}

nlohmann::json PtyInputOperation::run(const Request& request, const Message& message,
                                      approval::OperationGuards&) {
    auto written = execute_pty_input(*request.manager, message.session_id, message.data);
    if (!written)
        return written.error();
    return nullptr;
}

nlohmann::json PtyResizeOperation::run(const Request& request, const Message& message,
                                       approval::OperationGuards&) {
    auto resized = execute_pty_resize(*request.manager, message.session_id,
                                      TerminalSize{message.rows, message.cols});
    if (!resized)
        return resized.error();
    return nullptr;
}

nlohmann::json PtyKillOperation::run(const Request& request, const Message& message,
                                     approval::OperationGuards&) {
    execute_pty_kill(*request.manager, message.session_id);
    return nullptr;
}

} // namespace terminals
