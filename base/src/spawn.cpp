#include "base/spawn.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/os_error.h"
#include "base/thread.h"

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

Stdio Stdio::descriptor(int descriptor) {
    Stdio stdio(Kind::Descriptor);
    stdio.m_descriptor = descriptor;
    return stdio;
}

Stdio Stdio::path(std::string path, int open_flags) {
    Stdio stdio(Kind::Path);
    stdio.m_path = std::move(path);
    stdio.m_open_flags = open_flags;
    return stdio;
}

// ---------------------------------------------------------------------------------------------
// Child

// The exit status of a child the keeper started, as the keeper tells it.
struct KeptExit {
    std::mutex mutex;
    std::condition_variable told;
    std::optional<ExitStatus> status;
    bool keeper_gone = false;
    // Readable once the status is known (or the keeper is gone), for poll loops.
    OwnedFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // nullopt: the keeper is gone and nobody will tell the status any more.
    void tell(std::optional<ExitStatus> exit_status) {
        {
            std::lock_guard lock(mutex);
            if (exit_status)
                status = exit_status;
            else
                keeper_gone = true;
        }
        told.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(ready.get(), &one, sizeof one);
    }
};

namespace {
// Lets the keeper reap a program whose status its owner has collected (defined with the keeper).
void release_kept(pid_t pid);
} // namespace

struct Child::State {
    pid_t pid = -1;
    OwnedFd pidfd;
    // Set for a child the keeper started: its status comes from there, not from waitid.
    std::shared_ptr<KeptExit> kept;
    // Guards `status` and every reaping call, so that a waiter that finds the child already
    // reaped by another thread always finds the status that thread stored.
    mutable std::mutex mutex;
    std::optional<ExitStatus> status;
};

struct SpawnAccess {
    static Child make(pid_t pid, OwnedFd pidfd) {
        auto state = std::make_unique<Child::State>();
        state->pid = pid;
        state->pidfd = std::move(pidfd);
        return Child(std::move(state));
    }
    static Child make_kept(pid_t pid, OwnedFd pidfd, std::shared_ptr<KeptExit> kept) {
        Child child = make(pid, std::move(pidfd));
        child.m_state->kept = std::move(kept);
        return child;
    }
};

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
    return m_state->pid;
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
        release_kept(m_state->pid);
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
    if (::syscall(SYS_pidfd_send_signal, m_state->pidfd.get(), signal, nullptr, 0) != 0)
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

struct PipePair {
    OwnedFd parent;
    OwnedFd child;
};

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
    if (command.working_directory)
        KESH_TRY_VOID(check(posix_spawn_file_actions_addchdir_np(
            &actions.value, command.working_directory->c_str())));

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

// ---------------------------------------------------------------------------------------------
// The keeper
//
// Requests go from us to the keeper as a header of three numbers (kind, body length, pid), the
// descriptors of a start attached to it, and for a start a body of length-prefixed fields; every
// answer is one record of four numbers, a started program's pidfd attached. The keeper handles
// one request whole before it looks at its children again, so a program's start is always told
// before its exit.

namespace {

enum class Request : std::int32_t { start = 1, release = 2 };
enum class Answer : std::int32_t { started = 1, failed = 2, exited = 3, released = 4 };

struct Record {
    std::int32_t kind = 0;
    std::int32_t first = 0;  // the pid, or the error number
    std::int32_t second = 0; // the exit code
    std::int32_t third = 0;  // the signal
};

struct Header {
    std::int32_t kind = 0;
    std::int32_t length = 0;
    std::int32_t pid = 0;
};

class Body {
public:
    void number(std::int32_t value) { m_bytes.append(reinterpret_cast<const char*>(&value), 4); }
    void text(const std::string& value) {
        number(static_cast<std::int32_t>(value.size()));
        m_bytes += value;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

class BodyReader {
public:
    explicit BodyReader(std::string_view bytes) : m_rest(bytes) {}
    std::int32_t number() {
        std::int32_t value = 0;
        if (m_rest.size() >= 4) {
            std::memcpy(&value, m_rest.data(), 4);
            m_rest.remove_prefix(4);
        } else {
            m_rest = {};
        }
        return value;
    }
    std::string text() {
        const auto size = static_cast<std::size_t>(std::max<std::int32_t>(number(), 0));
        std::string value(m_rest.substr(0, size));
        m_rest.remove_prefix(std::min(size, m_rest.size()));
        return value;
    }

private:
    std::string_view m_rest;
};

// Sends `bytes` with `descriptors` attached to them.
bool send_with_descriptors(int socket, const void* bytes, std::size_t size,
                           const std::vector<int>& descriptors) {
    iovec part{const_cast<void*>(bytes), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size))
            return true;
        if (sent >= 0) // the descriptors went with the first part
            return write_all(socket, std::string_view(static_cast<const char*>(bytes) + sent,
                                                      size - static_cast<std::size_t>(sent)))
                .ok();
        if (errno != EINTR)
            return false;
    }
}

// Reads exactly `size` bytes; the descriptors that came with them are added to `descriptors`.
// False at the end of the stream or on an error.
bool receive_with_descriptors(int socket, void* bytes, std::size_t size,
                              std::vector<OwnedFd>& descriptors) {
    std::size_t done = 0;
    while (done < size) {
        iovec part{static_cast<char*>(bytes) + done, size - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t received = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t index = 0; index < received; ++index) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + index * sizeof(int), sizeof(int));
                descriptors.emplace_back(descriptor);
            }
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void encode_stdio(Body& body, const Stdio& stdio, std::vector<int>& descriptors) {
    body.number(static_cast<std::int32_t>(stdio.kind()));
    if (stdio.kind() == Stdio::Kind::Descriptor) {
        body.number(static_cast<std::int32_t>(descriptors.size()));
        descriptors.push_back(stdio.descriptor_number());
    } else {
        body.number(-1);
    }
    body.text(stdio.path_name());
    body.number(stdio.open_flags());
}

Stdio decode_stdio(BodyReader& reader, const std::vector<OwnedFd>& descriptors) {
    const auto kind = static_cast<Stdio::Kind>(reader.number());
    const std::int32_t index = reader.number();
    std::string path = reader.text();
    const std::int32_t flags = reader.number();
    switch (kind) {
    case Stdio::Kind::Null:
        return Stdio::null();
    case Stdio::Kind::Descriptor:
        if (index >= 0 && static_cast<std::size_t>(index) < descriptors.size())
            return Stdio::descriptor(descriptors[static_cast<std::size_t>(index)].get());
        return Stdio::null();
    case Stdio::Kind::Path:
        return Stdio::path(std::move(path), flags);
    default:
        return Stdio::inherit();
    }
}

Command decode_command(BodyReader& reader, const std::vector<OwnedFd>& descriptors) {
    Command command;
    command.program = reader.text();
    for (std::int32_t count = reader.number(); count > 0; --count)
        command.arguments.push_back(reader.text());
    command.environment.emplace();
    for (std::int32_t count = reader.number(); count > 0; --count)
        command.environment->push_back(reader.text());
    if (reader.number() != 0)
        command.working_directory = reader.text();
    command.standard_input = decode_stdio(reader, descriptors);
    command.standard_output = decode_stdio(reader, descriptors);
    command.standard_error = decode_stdio(reader, descriptors);
    command.group = static_cast<ProcessGroup>(reader.number());
    return command;
}

void send_record(int socket, const Record& record, const std::vector<int>& descriptors = {}) {
    (void)send_with_descriptors(socket, &record, sizeof record, descriptors);
}

// The keeper's current children, adopted orphans included.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file)
        return children;
    // A failed read gives no list, as a missing file does.
    const std::string text = read_to_end(file.get()).value_or(std::string());
    const char* cursor = text.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(cursor, &end, 10); end != cursor;
         cursor = end, pid = std::strtol(cursor, &end, 10))
        children.push_back(static_cast<pid_t>(pid));
    return children;
}

// A program the keeper started and whose status the program is owed.
struct Kept {
    bool leads_group = false;
    // Exited and told; left a zombie until released, so its pid, and the group id it led, can
    // name nobody else while its owner may still use them.
    bool exited = false;
};

// Reaps every exited orphan, and tells each started program's exit once.
void reap_children(int socket, std::map<pid_t, Kept>& started) {
    for (const pid_t pid : own_children()) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const auto found = started.find(pid);
        if (found == started.end()) {
            (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
            continue;
        }
        if (found->second.exited ||
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != pid)
            continue;
        found->second.exited = true;
        Record record{static_cast<std::int32_t>(Answer::exited), pid, 0, 0};
        if (info.si_code == CLD_EXITED)
            record.second = info.si_status;
        else
            record.third = info.si_status;
        send_record(socket, record);
    }
}

void start_program(int socket, const std::string& bytes, const std::vector<OwnedFd>& descriptors,
                   std::map<pid_t, Kept>& started) {
    BodyReader reader(bytes);
    const Command command = decode_command(reader, descriptors);
    auto spawned = spawn(command);
    if (!spawned) {
        send_record(socket, Record{static_cast<std::int32_t>(Answer::failed),
                                   spawned.failure().os_error_number != 0
                                       ? spawned.failure().os_error_number
                                       : EINVAL,
                                   0, 0});
        return;
    }
    const pid_t pid = spawned->child.pid();
    started[pid] = Kept{command.group != ProcessGroup::Inherit, false};
    send_record(socket, Record{static_cast<std::int32_t>(Answer::started), pid, 0, 0},
                {spawned->child.pidfd()});
}

// The keeper's whole life: single-threaded, forked before the program had other threads.
[[noreturn]] void keeper_main(int socket) {
    (void)::prctl(PR_SET_NAME, "kesh-keeper");
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // It ends when the program does (its socket closes), not on signals meant for the program's
    // group, such as a terminal's interrupt.
    for (const int ignored : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGPIPE})
        std::signal(ignored, SIG_IGN);
    // Nothing of the program's stays open here but the socket (as 3) and the standard streams,
    // which are made to exist so that a received descriptor never lands on one of them.
    const int given = socket;
    socket = ::fcntl(given, F_DUPFD_CLOEXEC, 10);
    if (given <= 2) // started with that stream closed
        ::close(given);
    for (int stream = 0; stream <= 2; ++stream)
        if (::fcntl(stream, F_GETFD) < 0)
            (void)::open("/dev/null", O_RDWR);
    (void)::dup3(socket, 3, O_CLOEXEC);
    socket = 3;
    (void)::syscall(SYS_close_range, 4u, ~0u, 0u);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    const int children = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    std::map<pid_t, Kept> started;
    for (;;) {
        pollfd entries[2] = {{socket, POLLIN, 0}, {children, POLLIN, 0}};
        // Signals coalesce, but every wake looks at every child, and a child that ends (or an
        // orphan that is adopted already ended) after that look raises the signal again.
        if (::poll(entries, 2, -1) < 0 && errno != EINTR)
            break;
        signalfd_siginfo drained;
        while (::read(children, &drained, sizeof drained) > 0) {
        }
        reap_children(socket, started);
        if (!(entries[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        Header header;
        std::vector<OwnedFd> descriptors;
        if (!receive_with_descriptors(socket, &header, sizeof header, descriptors))
            break; // the program has ended
        if (static_cast<Request>(header.kind) == Request::release) {
            const auto found = started.find(header.pid);
            if (found != started.end() && found->second.exited) {
                siginfo_t info;
                (void)::waitid(P_PID, static_cast<id_t>(header.pid), &info, WEXITED | WNOHANG);
                started.erase(found);
            }
            send_record(socket,
                        Record{static_cast<std::int32_t>(Answer::released), header.pid, 0, 0});
            continue;
        }
        std::string bytes(static_cast<std::size_t>(std::max<std::int32_t>(header.length, 0)), '\0');
        if (!receive_with_descriptors(socket, bytes.data(), bytes.size(), descriptors))
            break;
        start_program(socket, bytes, descriptors, started);
    }
    // The program is gone: nothing it started outlives it.
    for (const auto& [leader, kept] : started)
        if (kept.leads_group)
            (void)::kill(-leader, SIGKILL);
    ::_exit(0);
}

// Our side: the socket, one request at a time, and a thread that reads the keeper's answers.
struct KeeperClient {
    OwnedFd socket;
    std::mutex request_mutex; // one request at a time
    std::mutex mutex;         // what follows
    std::condition_variable answered;
    std::optional<Record> answer;
    OwnedFd answer_pidfd;
    std::shared_ptr<KeptExit> answer_kept;
    std::map<pid_t, std::shared_ptr<KeptExit>> waiting;
    bool gone = false;
    // Started by the first start under the keeper, not by start_keeper, which may run before
    // the C library has started its own initialisers.
    std::once_flag reader_once;
    bool reader_running = false;

    void read_answers() {
        for (;;) {
            Record record;
            std::vector<OwnedFd> descriptors;
            if (!receive_with_descriptors(socket.get(), &record, sizeof record, descriptors))
                break;
            std::unique_lock lock(mutex);
            switch (static_cast<Answer>(record.kind)) {
            case Answer::started: {
                // Registered before any later record is read, so that its exit finds it.
                auto kept = std::make_shared<KeptExit>();
                waiting[record.first] = kept;
                answer_kept = kept;
                answer_pidfd = descriptors.empty() ? OwnedFd() : std::move(descriptors.front());
                answer = record;
                answered.notify_all();
                break;
            }
            case Answer::failed:
            case Answer::released:
                answer = record;
                answered.notify_all();
                break;
            case Answer::exited: {
                const auto found = waiting.find(record.first);
                if (found == waiting.end())
                    break;
                auto kept = found->second;
                waiting.erase(found);
                lock.unlock();
                kept->tell(record.third != 0 ? ExitStatus::signaled(record.third)
                                             : ExitStatus::exited(record.second));
                break;
            }
            }
        }
        // The keeper is gone: nobody will tell these statuses any more.
        std::map<pid_t, std::shared_ptr<KeptExit>> orphaned;
        {
            std::lock_guard lock(mutex);
            gone = true;
            orphaned.swap(waiting);
            answered.notify_all();
        }
        for (auto& [pid, kept] : orphaned)
            kept->tell(std::nullopt);
    }

    bool send(const Header& header, const std::vector<int>& descriptors, const std::string& body) {
        return send_with_descriptors(socket.get(), &header, sizeof header, descriptors) &&
               write_all(socket.get(), body).ok();
    }
};

// Never destroyed: its reader thread may still use it while the program's statics go.
KeeperClient& keeper_client() {
    static KeeperClient* const client = new KeeperClient;
    return *client;
}

bool keeper_running() {
    auto& client = keeper_client();
    std::lock_guard lock(client.mutex);
    return client.socket && !client.gone;
}

// Waits until the keeper has reaped it, so that a group the program led is gone once its status
// was collected, as it is for a direct child.
void release_kept(pid_t pid) {
    auto& client = keeper_client();
    std::lock_guard request(client.request_mutex);
    {
        std::lock_guard lock(client.mutex);
        client.answer.reset();
    }
    if (!client.send(Header{static_cast<std::int32_t>(Request::release), 0, pid}, {}, {}))
        return;
    std::unique_lock lock(client.mutex);
    client.answered.wait(lock, [&] { return client.answer || client.gone; });
    client.answer.reset();
}

// Whether this process runs no thread but the calling one, so that a fork may go on running
// code here.
bool single_threaded() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return false;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(tasks);
    return count == 1;
}

} // namespace

Result<void> start_keeper() {
    auto& client = keeper_client();
    if (client.socket)
        return fail("the process keeper was started already");
    if (!single_threaded())
        return fail("the process keeper must start before any other thread");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return last_os_error();
    OwnedFd ours(ends[0]);
    OwnedFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        return last_os_error();
    if (pid == 0) {
        ours.reset();
        keeper_main(theirs.release());
    }
    theirs.reset();
    client.socket = std::move(ours);
    return ok();
}

Result<SpawnedChild> spawn_kept(const Command& command) {
    if (!keeper_running())
        return spawn(command);
    auto& client = keeper_client();
    std::call_once(client.reader_once, [&client] {
        auto reader =
            Thread::spawn("kesh-keeper-io", 256 * 1024, [&client] { client.read_answers(); });
        if (reader) {
            reader->detach();
            client.reader_running = true;
        }
    });
    if (!client.reader_running)
        return fail("the process keeper's answers cannot be read");
    std::lock_guard request(client.request_mutex);
    // Our ends of the pipes stay here; the child's ends travel to the keeper.
    SpawnedChild result{SpawnAccess::make(-1, OwnedFd()), OwnedFd(), OwnedFd(), OwnedFd()};
    std::vector<OwnedFd> child_ends;
    Command forwarded = command;
    if (!forwarded.environment)
        forwarded.environment = current_environment();
    const struct {
        Stdio Command::*stream;
        OwnedFd SpawnedChild::*parent;
        bool parent_reads;
    } streams[] = {{&Command::standard_input, &SpawnedChild::standard_input, false},
                   {&Command::standard_output, &SpawnedChild::standard_output, true},
                   {&Command::standard_error, &SpawnedChild::standard_error, true}};
    for (const auto& stream : streams) {
        if ((forwarded.*stream.stream).kind() != Stdio::Kind::Pipe)
            continue;
        auto pair = KESH_TRY(make_pipe(stream.parent_reads, command.pipe_blocking));
        result.*stream.parent = std::move(pair.parent);
        forwarded.*stream.stream = Stdio::descriptor(pair.child.get());
        child_ends.push_back(std::move(pair.child));
    }

    Body body;
    std::vector<int> descriptors;
    body.text(forwarded.program);
    body.number(static_cast<std::int32_t>(forwarded.arguments.size()));
    for (const auto& argument : forwarded.arguments)
        body.text(argument);
    body.number(static_cast<std::int32_t>(forwarded.environment->size()));
    for (const auto& entry : *forwarded.environment)
        body.text(entry);
    body.number(forwarded.working_directory ? 1 : 0);
    if (forwarded.working_directory)
        body.text(*forwarded.working_directory);
    encode_stdio(body, forwarded.standard_input, descriptors);
    encode_stdio(body, forwarded.standard_output, descriptors);
    encode_stdio(body, forwarded.standard_error, descriptors);
    body.number(static_cast<std::int32_t>(forwarded.group));

    {
        std::lock_guard lock(client.mutex);
        client.answer.reset();
    }
    const Header header{static_cast<std::int32_t>(Request::start),
                        static_cast<std::int32_t>(body.bytes().size()), 0};
    if (!client.send(header, descriptors, body.bytes()))
        return fail("the process keeper cannot be reached");
    child_ends.clear();

    std::unique_lock lock(client.mutex);
    client.answered.wait(lock, [&] { return client.answer || client.gone; });
    if (!client.answer)
        return fail("the process keeper is gone");
    const Record answer = *client.answer;
    client.answer.reset();
    if (static_cast<Answer>(answer.kind) != Answer::started)
        return os_error(answer.first);
    result.child =
        SpawnAccess::make_kept(answer.first, std::move(client.answer_pidfd), client.answer_kept);
    client.answer_kept.reset();
    return result;
}

} // namespace base::process
