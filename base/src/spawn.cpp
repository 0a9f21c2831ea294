#include "base/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/os_error.h"
#include "child_state.h"

extern char** environ;

namespace base::process {

// ---------------------------------------------------------------------------------------------
// ExitStatus

std::optional<int> ExitStatus::code() const {
    if (m_signal != 0)
        return std::nullopt;
    return m_code;
}

std::optional<int> ExitStatus::signal() const {
    if (m_signal == 0)
        return std::nullopt;
    return m_signal;
}

std::string ExitStatus::to_string() const {
    if (m_signal == 0)
        return "exit status: " + std::to_string(m_code);
    const char* name = sigdescr_np(m_signal);
    return "signal: " + std::to_string(m_signal) + (name ? std::string(" (") + name + ")" : "");
}

// ---------------------------------------------------------------------------------------------
// Child

Child::Child(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const {
    return m_state->pid;
}

int Child::pidfd() const {
    if (m_state->kept)
        return m_state->kept->ready.get();
    return m_state->pidfd.get();
}

std::optional<pid_t> Child::id() const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->status)
        return std::nullopt;
    if (const auto& kept = m_state->kept) {
        // Without its keeper the pid is nobody's to keep: it may name a stranger once the
        // system's init reaped the child.
        std::lock_guard kept_lock(kept->mutex);
        if (kept->keeper_gone)
            return std::nullopt;
    }
    return m_state->pid;
}

bool Child::ended_without_keeper() const {
    if (!m_state->kept)
        return false;
    std::lock_guard lock(m_state->kept->mutex);
    return m_state->kept->ended_without_keeper;
}

std::optional<ExitStatus> Child::status() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->status;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->status)
        return m_state->status;
    if (const auto& kept = m_state->kept) {
        {
            std::lock_guard kept_lock(kept->mutex);
            if (!kept->status) {
                if (kept->keeper_gone)
                    return fail("the process keeper is gone");
                return std::optional<ExitStatus>();
            }
            m_state->status = kept->status;
        }
        // Collected: from now on nobody needs the pid (nor its group id) reserved.
        release_kept(m_state->pid, *kept);
        return m_state->status;
    }
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PIDFD, static_cast<id_t>(m_state->pidfd.get()), &info, WEXITED | WNOHANG) !=
            0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        if (info.si_pid == 0)
            return std::optional<ExitStatus>();
        m_state->status = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                                     : ExitStatus::signaled(info.si_status);
        return m_state->status;
    }
}

Result<std::optional<ExitStatus>>
Child::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (auto kept = m_state->kept) {
        {
            std::unique_lock lock(kept->mutex);
            const auto told = [&] { return kept->status || kept->keeper_gone; };
            if (deadline)
                kept->told.wait_until(lock, *deadline, told);
            else
                kept->told.wait(lock, told);
        }
        return try_wait();
    }
    for (;;) {
        auto status = KESH_TRY(try_wait());
        if (status)
            return status;
        int timeout_ms = -1;
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline)
                return std::optional<ExitStatus>();
            // Round up so that a wait never returns just before its deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        // The pidfd becomes readable once the child has exited (and stays so after reaping).
        pollfd entry{m_state->pidfd.get(), POLLIN, 0};
        KESH_TRY(poll_for(std::span(&entry, 1), std::chrono::milliseconds(timeout_ms)));
    }
}

Result<ExitStatus> Child::wait() {
    auto status = KESH_TRY(wait_until(std::nullopt));
    return *status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
}

Result<void> Child::send_signal(int signal) {
    std::lock_guard lock(m_state->mutex);
    // Holding the lock keeps another thread from reaping between the check and the send.
    if (m_state->status)
        return ok();
    const int pidfd = m_state->kept ? m_state->kept->pidfd.get() : m_state->pidfd.get();
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0)
        return last_os_error();
    return ok();
}

// ---------------------------------------------------------------------------------------------
// spawn

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttributes {
    posix_spawnattr_t value;
    bool ready = false;
    ~SpawnAttributes() {
        if (ready)
            posix_spawnattr_destroy(&value);
    }
};

struct FileActions {
    posix_spawn_file_actions_t value;
    bool ready = false;
    ~FileActions() {
        if (ready)
            posix_spawn_file_actions_destroy(&value);
    }
};

// posix_spawn* report errors as return values, not errno.
Result<void> check(int error_number) {
    if (error_number != 0)
        return os_error(error_number);
    return ok();
}

} // namespace

// A pipe whose ends are both close-on-exec; the child's end is moved above 2 so that mapping
// one stream can never overwrite the source of another.
Result<PipePair> make_pipe(bool parent_reads, PipeBlocking blocking) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return last_os_error();
    OwnedFd read_end(ends[0]);
    OwnedFd write_end(ends[1]);
    PipePair pair;
    pair.parent = parent_reads ? std::move(read_end) : std::move(write_end);
    pair.child = parent_reads ? std::move(write_end) : std::move(read_end);
    if (pair.child.get() <= STDERR_FILENO)
        pair.child = KESH_TRY(duplicate(pair.child.get(), STDERR_FILENO + 1));
    if (blocking == PipeBlocking::NonBlocking)
        KESH_TRY_VOID(set_nonblocking(pair.parent.get()));
    return pair;
}

namespace {

// Adds the file action that gives stream `target` its source; returns the parent's pipe end.
Result<OwnedFd> map_stream(FileActions& actions, const Stdio& stdio, int target,
                           PipeBlocking blocking, std::vector<OwnedFd>& child_ends) {
    switch (stdio.kind()) {
    case Stdio::Kind::Inherit:
        return OwnedFd();
    case Stdio::Kind::Null:
        KESH_TRY_VOID(check(
            posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", O_RDWR, 0)));
        return OwnedFd();
    case Stdio::Kind::Descriptor:
        KESH_TRY_VOID(check(
            posix_spawn_file_actions_adddup2(&actions.value, stdio.descriptor_number(), target)));
        return OwnedFd();
    case Stdio::Kind::Path:
        KESH_TRY_VOID(check(posix_spawn_file_actions_addopen(
            &actions.value, target, stdio.path_name().c_str(), stdio.open_flags(), 0)));
        return OwnedFd();
    case Stdio::Kind::Pipe: {
        auto pair = KESH_TRY(make_pipe(target != STDIN_FILENO, blocking));
        KESH_TRY_VOID(
            check(posix_spawn_file_actions_adddup2(&actions.value, pair.child.get(), target)));
        child_ends.push_back(std::move(pair.child));
        return std::move(pair.parent);
    }
    }
    return OwnedFd();
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const auto& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

} // namespace

Result<SpawnedChild> spawn(const Command& command) {
    if (command.program.empty())
        return fail("empty program name");

    SpawnAttributes attributes;
    KESH_TRY_VOID(check(posix_spawnattr_init(&attributes.value)));
    attributes.ready = true;

    // Ignored signals survive exec, and the program ignores SIGPIPE; children start with every
    // disposition at its default and nothing blocked, as if started from a fresh shell.
    // sigfillset leaves out the C library's two internal signals, and this posix_spawn then
    // sets those to SIG_IGN in the child, where exec keeps them ignored; a set with every bit
    // on resets them too.
    sigset_t all_signals;
    sigset_t no_signals;
    std::memset(&all_signals, 0xff, sizeof all_signals);
    sigemptyset(&no_signals);
    KESH_TRY_VOID(check(posix_spawnattr_setsigdefault(&attributes.value, &all_signals)));
    KESH_TRY_VOID(check(posix_spawnattr_setsigmask(&attributes.value, &no_signals)));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    switch (command.group) {
    case ProcessGroup::Inherit:
        break;
    case ProcessGroup::NewSession:
        flags |= POSIX_SPAWN_SETSID;
        break;
    case ProcessGroup::NewGroup:
        flags |= POSIX_SPAWN_SETPGROUP;
        KESH_TRY_VOID(check(posix_spawnattr_setpgroup(&attributes.value, 0)));
        break;
    }
    KESH_TRY_VOID(check(posix_spawnattr_setflags(&attributes.value, flags)));

    FileActions actions;
    KESH_TRY_VOID(check(posix_spawn_file_actions_init(&actions.value)));
    actions.ready = true;

    // The working directory first, so that the streams' paths and a relative program resolve
    // from it, as they would after a `cd`.
    if (command.working_directory) {
        const std::string* folder = &*command.working_directory;
        // A direct start cannot fall back inside the child: the folder is looked at here.
        struct stat status;
        if (command.working_directory_fallback &&
            (::stat(folder->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)))
            folder = &*command.working_directory_fallback;
        KESH_TRY_VOID(check(posix_spawn_file_actions_addchdir_np(&actions.value, folder->c_str())));
    }

    std::vector<OwnedFd> child_ends;
    SpawnedChild result{SpawnAccess::make(-1, OwnedFd()), OwnedFd(), OwnedFd(), OwnedFd()};
    result.standard_input = KESH_TRY(map_stream(actions, command.standard_input, STDIN_FILENO,
                                                command.pipe_blocking, child_ends));
    result.standard_output = KESH_TRY(map_stream(actions, command.standard_output, STDOUT_FILENO,
                                                 command.pipe_blocking, child_ends));
    result.standard_error = KESH_TRY(map_stream(actions, command.standard_error, STDERR_FILENO,
                                                command.pipe_blocking, child_ends));
    // Libraries in this process may open descriptors without close-on-exec; close everything
    // above the three streams in the child regardless.
    KESH_TRY_VOID(check(posix_spawn_file_actions_addclosefrom_np(&actions.value, 3)));

    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.arguments.size() + 1);
    argv_texts.push_back(command.program);
    argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
    auto argv = pointers(argv_texts);
    std::vector<char*> envp;
    if (command.environment)
        envp = pointers(*command.environment);
    char* const* environment = command.environment ? envp.data() : environ;

    pid_t pid = -1;
    const bool search_path = command.program.find('/') == std::string::npos;
    const int error_number = search_path
                                 ? posix_spawnp(&pid, command.program.c_str(), &actions.value,
                                                &attributes.value, argv.data(), environment)
                                 : posix_spawn(&pid, command.program.c_str(), &actions.value,
                                               &attributes.value, argv.data(), environment);
    if (error_number != 0)
        return os_error(error_number);
    child_ends.clear();

    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        // Without a pidfd the child could not be waited for safely; end it rather than leave a
        // process behind that nobody owns.
        const int saved = errno;
        ::kill(pid, SIGKILL);
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return os_error(saved);
    }
    result.child = SpawnAccess::make(pid, OwnedFd(static_cast<int>(pidfd)));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Environment vectors

namespace {

bool entry_has_name(const std::string& entry, std::string_view name) {
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           std::string_view(entry).substr(0, name.size()) == name;
}

} // namespace

bool is_valid_variable(std::string_view name, std::string_view value) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry)
        result.emplace_back(*entry);
    return result;
}

std::optional<std::string> find_variable(const std::vector<std::string>& environment,
                                         std::string_view name) {
    for (const auto& entry : environment)
        if (entry_has_name(entry, name))
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    bool placed = false;
    for (auto it = environment.begin(); it != environment.end();) {
        if (!entry_has_name(*it, name)) {
            ++it;
        } else if (!placed) {
            *it = entry;
            placed = true;
            ++it;
        } else {
            it = environment.erase(it);
        }
    }
    if (!placed)
        environment.push_back(std::move(entry));
}

void remove_variable(std::vector<std::string>& environment, std::string_view name) {
    std::erase_if(environment,
                  [&](const std::string& entry) { return entry_has_name(entry, name); });
}

} // namespace base::process
