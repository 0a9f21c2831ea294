#include "terminals/pty_manager.h"

#include <unistd.h>

#include "base/account.h"
#include "base/descriptor.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "processes/process_groups.h"
#include "processes/user_shell.h"

namespace terminals {
namespace {

std::optional<std::string> account_shell() {
    auto account = base::account_record(::getuid());
    if (!account || account->shell.empty())
        return std::nullopt;
    return std::move(account->shell);
}

} // namespace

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
    options.shell = processes::get_shell_config().shell;
    options.library_path = processes::appimage_library_path_override();
    options.base_environment = base::process::current_environment();
    return options;
}

PtyManager::PtyManager() : m_sessions(std::make_shared<SessionMap>()) {}

base::Result<PtyCreateResult> PtyManager::create(const AuthorizedPtyCreate& message,
                                                 update::Operation update_operation,
                                                 std::shared_ptr<OutputSink> sink,
                                                 const CreateOptions& options) {
    // First the session is reserved, under both locks: its id taken, its terminal opened and its
    // entry made, so that a kill, the exit work and a second creation with the same id all see
    // it while its program starts. Nothing after that holds a lock: a start that stalls (a
    // working folder on a mount that does not answer) holds up no other session nor the exit
    // work, and a kill gives it up.
    std::optional<PseudoTerminal> terminal;
    base::UniqueFd reader;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto* const gate = update_operation.gate();
    {
        std::lock_guard manager(m_mutex);
        std::lock_guard sessions(m_sessions->mutex);
        if (m_sessions->sessions.contains(message.session_id))
            return base::fail(base::ErrorKind::refused,
                              "Session '" + message.session_id + "' already exists");

        auto opened = open_pseudo_terminal(TerminalSize{message.rows, message.cols});
        if (!opened)
            return base::with_prefix("Failed to open PTY: ", std::move(opened).take_error());
        terminal.emplace(std::move(*opened));

        auto master_descriptor = terminal->master.raw_descriptor();
        if (!master_descriptor)
            return base::fail("Missing Linux PTY descriptor");
        // Shared by every duplicate of the master: reads and writes report would-block, so no
        // thread ever sleeps inside the terminal and a stop is seen within one poll interval.
        if (auto configured = base::set_nonblocking(*master_descriptor); !configured)
            return base::with_prefix("Failed to configure PTY: ",
                                     std::move(configured).take_error());
        auto cloned = terminal->master.clone_reader();
        if (!cloned)
            return base::with_prefix("Failed to clone PTY reader: ",
                                     std::move(cloned).take_error());
        reader = std::move(*cloned);
        master_descriptor = terminal->master.raw_descriptor();
        if (!master_descriptor)
            return base::fail("Missing Linux PTY descriptor");
        auto writer_descriptor = base::duplicate(*master_descriptor);
        if (!writer_descriptor)
            return base::with_prefix("Failed to clone PTY writer: ",
                                     std::move(writer_descriptor).take_error());
        auto writer_handle = std::make_shared<WriterHandle::element_type>();
        writer_handle->second =
            std::make_unique<CancellableWriter>(std::move(*writer_descriptor), cancelled);

        PtySession session;
        session.update_operation.emplace(std::move(update_operation));
        session.master = std::make_unique<PseudoTerminalMaster>(std::move(terminal->master));
        session.writer = std::move(writer_handle);
        session.cancelled = cancelled;
        m_sessions->sessions.emplace(message.session_id, std::move(session));
    }
    // Whatever fails from here on gives the reservation back.
    const auto give_back = [&](base::Error error) -> base::Result<PtyCreateResult> {
        (void)m_sessions->remove_own(message.session_id, cancelled);
        return error;
    };

    TerminalCommand command;
    command.program = options.shell;
    command.arguments = shell_arguments(options.shell, message.command);
    command.environment = options.base_environment;
    if (!base::process::find_variable(command.environment, "SHELL"))
        if (auto shell = account_shell())
            base::process::set_variable(command.environment, "SHELL", *shell);
    processes::apply(options.library_path, command.environment);
    // After the library rule: the approved message's own LD_LIBRARY_PATH wins.
    if (message.env)
        for (const auto& [name, value] : *message.env)
            base::process::set_variable(command.environment, name, value);
    command.working_directory_fallback = home_directory(command.environment);
    command.working_directory = message.cwd.value_or(command.working_directory_fallback);

    auto program = resolve_program(command.program, command.working_directory, command.environment);
    if (!program)
        return give_back(
            base::with_prefix("Failed to spawn command: ", std::move(program).take_error()));
    command.program = *program;
    // A kill gives the start up, and so does the page going away, as it ends a running session.
    auto spawned = spawn_in_terminal(command, terminal->slave_path, [&cancelled, &sink] {
        if (!sink->page_alive())
            cancelled->store(true);
        return cancelled->load();
    });
    if (!spawned)
        return give_back(
            base::with_prefix("Failed to spawn command: ", std::move(spawned).take_error()));
    auto child = std::make_shared<TerminalChild>(std::move(*spawned));
    const pid_t pid = child->pid();
    // Only the child keeps the slave open now, so its end is the end of the output.
    terminal->slave.reset();

    // A kill during the start is seen by the waiter at once: it ends the child and the entry.
    auto started = start_session_threads(SessionThreads{message.session_id, std::move(reader),
                                                        child, sink, cancelled, m_sessions,
                                                        options.undelivered_limit, gate});
    if (!started) {
        // Without a waiter nobody would end the child or remove the entry: end it now.
        (void)child->end();
        child->wait_exited();
        const auto session = child->id();
        if (session)
            processes::hang_up_session(*session);
        (void)child->collect();
        if (session)
            (void)processes::finish_session_end(*session, *gate);
        return give_back(
            base::with_prefix("Failed to start PTY session: ", std::move(started).take_error()));
    }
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
        return base::with_prefix("Failed to resize PTY: ", std::move(resized).take_error());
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
    return m_sessions->live_count();
}

// ---------------------------------------------------------------------------------------------
// Commands

base::Result<PtyCreateResult> execute_pty_create(PtyManager& manager,
                                                 const AuthorizedPtyCreate& message,
                                                 update::Operation update_operation,
                                                 std::shared_ptr<OutputSink> sink,
                                                 const CreateOptions& options) {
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
        return base::with_prefix("Failed to write to PTY: ", std::move(written).take_error());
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

} // namespace terminals
