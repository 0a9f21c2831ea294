// The keeper: a small process of the program's that starts commands, terminal programs and
// helpers for it and is the child subreaper of everything they leave behind, with no other
// children (the program's side, and what the keeper is for: base/keeper.h). Single-threaded,
// driven by one poll over its socket, its SIGCHLD and the status pipes of the starts under way.
// Its parent is its guardian (guardian.cpp), which ends whatever it still holds once it is gone.

#include "keeper.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/keeper_protocol.h"
#include "base/process_table.h"

namespace keeper {
namespace {

namespace protocol = base::process::keeper_protocol;
using base::UniqueFd;
using base::process::child_processes;
using base::process::Command;
using base::process::every_process;
using base::process::OwnedFd;
using base::process::process_status;
using base::process::ProcessGroup;
using base::process::ProcessStatus;
using base::process::Stdio;

// How long a given-up start may take to end before it counts as stuck in the kernel.
constexpr std::chrono::seconds stuck_after{2};

// ---------------------------------------------------------------------------------------------
// The started child's side, between fork and exec. It runs in a copy of the single-threaded
// keeper, so it may call anything; it reports a failure as its error number on the status pipe.

[[noreturn]] void fail_start(int status_pipe, int error_number) {
    (void)!::write(status_pipe, &error_number, sizeof error_number);
    ::_exit(127);
}

// Closes every descriptor but `keep` (sorted, all above 2 once the streams are in place).
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned first = 3;
    for (const int descriptor : keep) {
        if (descriptor < static_cast<int>(first))
            continue;
        if (static_cast<unsigned>(descriptor) > first)
            (void)::syscall(SYS_close_range, first, static_cast<unsigned>(descriptor) - 1, 0u);
        first = static_cast<unsigned>(descriptor) + 1;
    }
    (void)::syscall(SYS_close_range, first, ~0u, 0u);
}

// Moves `descriptor` above the three streams, so that putting one stream in place never
// overwrites the source of another.
int above_streams(int descriptor) {
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// The value of PATH in `environment`, as execvp would take it from ours.
std::string search_path(const std::vector<std::string>& environment) {
    for (const auto& entry : environment)
        if (entry.starts_with("PATH="))
            return entry.substr(5);
    return "/bin:/usr/bin";
}

// execve, with a bare program name looked up through the command's own PATH (not the keeper's),
// by execvp's rules: a candidate that is missing or not accessible moves on to the next folder,
// and the start fails with EACCES if one was found but could not be run, else ENOENT.
int execute(const Command& command, char* const* argv, char* const* envp) {
    const std::string& program = command.program;
    if (program.find('/') != std::string::npos) {
        ::execve(program.c_str(), argv, envp);
        return errno;
    }
    const std::string path = search_path(command.environment.value_or(std::vector<std::string>()));
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string folder = path.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        ::execve(candidate.c_str(), argv, envp);
        if (errno == EACCES)
            denied = true;
        else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                 errno != ETIMEDOUT)
            return errno;
        if (end >= path.size())
            break;
        start = end + 1;
    }
    return denied ? EACCES : ENOENT;
}

int open_stream(const Stdio& stdio, int target) {
    switch (stdio.kind()) {
    case Stdio::Kind::Inherit:
        return target;
    case Stdio::Kind::Null:
        return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    case Stdio::Kind::Descriptor:
        return stdio.descriptor_number();
    case Stdio::Kind::Path:
        return ::open(stdio.path_name().c_str(), stdio.open_flags() | O_CLOEXEC);
    case Stdio::Kind::Pipe:
        break;
    }
    errno = EINVAL;
    return -1;
}

[[noreturn]] void become_program(const protocol::StartRequest& request,
                                 const std::vector<OwnedFd>& descriptors, int status_pipe) {
    const Command& command = request.command;
    // Nothing of the keeper's but what this start needs stays open past this point, so neither
    // the keeper's socket nor another start's status pipe is held by a start that stalls below.
    std::vector<int> keep{status_pipe};
    for (const auto& descriptor : descriptors)
        keep.push_back(descriptor.get());
    close_all_but(keep);

    // Signal dispositions and the mask as a fresh shell's child would have them.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            (void)std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (command.group == ProcessGroup::NewSession && ::setsid() < 0)
        fail_start(status_pipe, errno);
    if (command.group == ProcessGroup::NewGroup && ::setpgid(0, 0) != 0)
        fail_start(status_pipe, errno);
    ::umask(request.umask);
    for (const auto& limit : request.limits) {
        const rlimit value{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
        (void)::setrlimit(static_cast<__rlimit_resource>(limit.resource), &value);
    }
    // The program's scheduling and memory settings as they are now, not as they were when the
    // keeper started. Where this process may not take one (a lower nice value or OOM score needs
    // privileges the program had but gave up, say) it keeps the keeper's, as setrlimit above does.
    if (request.nice)
        (void)::setpriority(PRIO_PROCESS, 0, *request.nice);
    if (request.cpu_affinity.size() == sizeof(cpu_set_t)) {
        cpu_set_t cpus;
        std::memcpy(&cpus, request.cpu_affinity.data(), sizeof cpus);
        (void)::sched_setaffinity(0, sizeof cpus, &cpus);
    }
    if (request.oom_score_adjustment) {
        const UniqueFd score(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
        const std::string text = std::to_string(*request.oom_score_adjustment);
        if (score)
            (void)!::write(score.get(), text.data(), text.size());
    }

    // The program's working folder first, so that a relative folder, stream path or program
    // resolves from it as it would in a direct child.
    if (request.working_folder >= 0 &&
        ::fchdir(descriptors[static_cast<std::size_t>(request.working_folder)].get()) != 0)
        fail_start(status_pipe, errno);
    if (command.working_directory && ::chdir(command.working_directory->c_str()) != 0) {
        const int error_number = errno;
        const bool missing = error_number == ENOENT || error_number == ENOTDIR;
        if (!missing || !command.working_directory_fallback ||
            ::chdir(command.working_directory_fallback->c_str()) != 0)
            fail_start(status_pipe,
                       missing && command.working_directory_fallback ? errno : error_number);
    }

    // The streams: each source opened (after the new session, so that a terminal opened by path
    // becomes the controlling terminal), moved above 2, then put in place.
    const Stdio* streams[] = {&command.standard_input, &command.standard_output,
                              &command.standard_error};
    int sources[3];
    for (int target = 0; target < 3; ++target) {
        sources[target] = above_streams(open_stream(*streams[target], target));
        if (sources[target] < 0)
            fail_start(status_pipe, errno);
    }
    for (int target = 0; target < 3; ++target) {
        if (sources[target] == target)
            continue;
        if (::dup2(sources[target], target) < 0)
            fail_start(status_pipe, errno);
    }
    close_all_but({status_pipe});

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& argument : command.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (command.environment)
        for (const auto& entry : *command.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    fail_start(status_pipe, execute(command, argv.data(), envp.data()));
}

// ---------------------------------------------------------------------------------------------
// The keeper's books

// A start under way: forked, not yet known to have run its program.
struct Pending {
    std::uint32_t request = 0;
    pid_t pid = -1;
    OwnedFd pidfd;
    OwnedFd status_pipe; // read end: the child's error number, or the end at its exec
    bool leads_group = false;
    // When it was given up (and killed); nullopt while the program still waits for it.
    std::optional<std::chrono::steady_clock::time_point> cancelled;
};

// A program the keeper started and whose status the program is owed.
struct Kept {
    bool leads_group = false;
    // Exited and told; left a zombie until released, so its pid, and the group id it led, can
    // name nobody else while its owner may still use them.
    bool exited = false;
};

class Keeper {
public:
    explicit Keeper(int socket) : m_socket(socket) {}

    [[noreturn]] void run();

private:
    void answer(const protocol::Record& record, const std::vector<int>& descriptors = {}) {
        (void)protocol::send_with_descriptors(m_socket, &record, sizeof record, descriptors);
    }
    void answer_failed(std::uint32_t request, int error_number) {
        answer(protocol::Record{static_cast<std::int32_t>(protocol::Answer::failed), request, 0, 0,
                                0, error_number != 0 ? error_number : EINVAL});
    }
    bool handle_request();
    void start(std::uint32_t request, const std::string& bytes,
               const std::vector<OwnedFd>& descriptors);
    void resolve(Pending& pending);
    void reap_children();
    int stuck_starts() const;
    [[noreturn]] void end_everything();

    int m_socket;
    std::map<pid_t, Pending> m_pending;
    std::map<pid_t, Kept> m_started;
};

bool Keeper::handle_request() {
    protocol::Header header;
    std::vector<OwnedFd> descriptors;
    const auto received =
        protocol::receive_with_descriptors(m_socket, &header, sizeof header, descriptors);
    if (received == protocol::Received::ended)
        return false;
    switch (static_cast<protocol::Request>(header.kind)) {
    case protocol::Request::start: {
        std::string bytes(static_cast<std::size_t>(std::max<std::int32_t>(header.length, 0)), '\0');
        const auto body =
            protocol::receive_with_descriptors(m_socket, bytes.data(), bytes.size(), descriptors);
        if (body == protocol::Received::ended)
            return false;
        // Told before anything of the start happens: a start the program never heard of being
        // read has not run, and may go to the next keeper should this one die now.
        answer(protocol::Record{static_cast<std::int32_t>(protocol::Answer::received),
                                header.request, 0, 0, 0, 0});
        if (received == protocol::Received::descriptors_lost ||
            body == protocol::Received::descriptors_lost)
            answer_failed(header.request, EMFILE);
        else if (const int stuck = stuck_starts(); stuck >= protocol::stuck_start_limit)
            answer(protocol::Record{static_cast<std::int32_t>(protocol::Answer::refused),
                                    header.request, 0, stuck, 0, 0});
        else
            start(header.request, bytes, descriptors);
        return true;
    }
    case protocol::Request::release: {
        const auto found = m_started.find(header.pid);
        if (found != m_started.end() && found->second.exited) {
            siginfo_t info;
            (void)::waitid(P_PID, static_cast<id_t>(header.pid), &info, WEXITED | WNOHANG);
            m_started.erase(found);
        }
        answer(protocol::Record{static_cast<std::int32_t>(protocol::Answer::released),
                                header.request, header.pid, 0, 0, 0});
        return true;
    }
    case protocol::Request::cancel:
        for (auto& [pid, pending] : m_pending) {
            if (pending.request != header.request || pending.cancelled)
                continue;
            // Our own unreaped child: its pid, and the group it may lead already, name it.
            pending.cancelled = std::chrono::steady_clock::now();
            if (pending.leads_group)
                (void)::kill(-pid, SIGKILL);
            (void)::kill(pid, SIGKILL);
        }
        return true;
    case protocol::Request::abandon: {
        const auto found = m_started.find(header.pid);
        if (found != m_started.end()) {
            if (found->second.leads_group)
                (void)::kill(-header.pid, SIGKILL);
            (void)::kill(header.pid, SIGKILL);
            // From now on an orphan like any other: reaped when it ends, and told to nobody. One
            // that has ended already is reaped now, not at whatever wakes the keeper next.
            m_started.erase(found);
            reap_children();
        }
        return true;
    }
    }
    return true;
}

void Keeper::start(std::uint32_t request, const std::string& bytes,
                   const std::vector<OwnedFd>& descriptors) {
    const protocol::StartRequest start = protocol::decode_start(bytes, descriptors);
    if (start.command.program.empty())
        return answer_failed(request, EINVAL);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return answer_failed(request, errno);
    OwnedFd read_end(ends[0]);
    OwnedFd write_end(ends[1]);
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return answer_failed(request, errno);
    if (pid == 0) {
        // Dies with its keeper, before anything that may stall: a start that waits in the kernel
        // (a working folder on a mount that does not answer) when the keeper is killed must never
        // run its command later, after the program was told that it failed. A keeper that died
        // before the signal was set is seen in the parent's id.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self)
            ::_exit(127);
        // The child writes its error number whole; a blocking write end for that.
        (void)::fcntl(write_end.get(), F_SETFL, 0);
        become_program(start, descriptors, write_end.get());
    }
    write_end.reset();
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        // Without a pidfd the program could not be waited for safely: end it (it is reaped as
        // an orphan) rather than leave a process behind that nobody owns.
        const int error_number = errno;
        (void)::kill(pid, SIGKILL);
        return answer_failed(request, error_number);
    }
    Pending pending;
    pending.request = request;
    pending.pid = pid;
    pending.pidfd = OwnedFd(static_cast<int>(pidfd));
    pending.status_pipe = std::move(read_end);
    pending.leads_group = start.command.group != ProcessGroup::Inherit;
    m_pending.emplace(pid, std::move(pending));
}

// The start's status pipe turned readable: its error number, or its end at exec (or at death).
void Keeper::resolve(Pending& pending) {
    int error_number = 0;
    const ssize_t count = ::read(pending.status_pipe.get(), &error_number, sizeof error_number);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const pid_t pid = pending.pid;
    if (count > 0) {
        // The child failed and ends itself; it is reaped as an orphan.
        answer_failed(pending.request, error_number);
    } else if (pending.cancelled) {
        if (pending.leads_group)
            (void)::kill(-pid, SIGKILL);
        (void)::kill(pid, SIGKILL);
        answer_failed(pending.request, ECANCELED);
    } else {
        m_started[pid] = Kept{pending.leads_group, false};
        answer(protocol::Record{static_cast<std::int32_t>(protocol::Answer::started),
                                pending.request, pid, 0, 0, 0},
               {pending.pidfd.get()});
    }
    m_pending.erase(pid);
}

// The starts that were given up and killed a while ago but have not ended: stuck in the kernel.
int Keeper::stuck_starts() const {
    const auto now = std::chrono::steady_clock::now();
    int stuck = 0;
    for (const auto& [pid, pending] : m_pending)
        if (pending.cancelled && now - *pending.cancelled >= stuck_after)
            ++stuck;
    return stuck;
}

// Reaps every exited orphan, and tells each started program's exit once.
void Keeper::reap_children() {
    for (const pid_t pid : child_processes(::getpid())) {
        if (m_pending.contains(pid))
            continue; // told only after its start was
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const auto found = m_started.find(pid);
        if (found == m_started.end()) {
            (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
            continue;
        }
        if (found->second.exited ||
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != pid)
            continue;
        found->second.exited = true;
        protocol::Record record{
            static_cast<std::int32_t>(protocol::Answer::exited), 0, pid, 0, 0, 0};
        if (info.si_code == CLD_EXITED)
            record.code = info.si_status;
        else
            record.signal = info.si_status;
        answer(record);
    }
}

// Every process below `root`, with whether all of them are zombies.
std::vector<pid_t> descendants(pid_t root, bool& zombies_only) {
    std::map<pid_t, std::vector<const ProcessStatus*>> children;
    const auto processes = every_process();
    for (const auto& process : processes)
        children[process.parent].push_back(&process);
    std::vector<pid_t> found;
    std::vector<pid_t> parents{root};
    zombies_only = true;
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const ProcessStatus* child : children[parent]) {
            found.push_back(child->pid);
            parents.push_back(child->pid);
            zombies_only = zombies_only && child->state == 'Z';
        }
    }
    return found;
}

// The program is gone: nothing it started outlives it. Everything below the keeper is killed,
// whatever group or session it moved to; as parents die their children come here (the keeper is
// their subreaper) and the next pass finds them. A process stuck where even SIGKILL waits is
// given a few seconds, no more.
[[noreturn]] void Keeper::end_everything() {
    const pid_t self = ::getpid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        bool zombies_only = true;
        const auto below = descendants(self, zombies_only);
        if (below.empty() || zombies_only) {
            // Only zombies are left: ours are reaped below, and the others' parents were killed,
            // so they come here and are reaped on the next pass.
            if (child_processes(self).empty())
                break;
        }
        const std::set<pid_t> tree(below.begin(), below.end());
        for (const pid_t pid : below) {
            // By pidfd, and only while it is still below us: a listed process that ended and
            // whose pid went to a stranger since is never touched.
            const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
            if (pidfd < 0)
                continue;
            UniqueFd owned(static_cast<int>(pidfd));
            const auto now = process_status(pid);
            if (now && (now->parent == self || tree.contains(now->parent)))
                (void)::syscall(SYS_pidfd_send_signal, owned.get(), SIGKILL, nullptr, 0);
        }
        // Everything that is ours to reap is ours alone now.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0)
            std::memset(&info, 0, sizeof info);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::_exit(0);
}

void Keeper::run() {
    answer(protocol::Record{static_cast<std::int32_t>(protocol::Answer::greeting), 0, ::getpid(),
                            protocol::protocol_version, 0, 0});
    // It ends when the program does (its socket closes).
    const sigset_t child_signal = become_subreaper("kesh-keeper");
    const int children = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    for (;;) {
        std::vector<pollfd> entries{{m_socket, POLLIN, 0}, {children, POLLIN, 0}};
        for (const auto& [pid, pending] : m_pending)
            entries.push_back({pending.status_pipe.get(), POLLIN, 0});
        // Signals coalesce, but every wake looks at every child, and a child that ends (or an
        // orphan that is adopted already ended) after that look raises the signal again.
        if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR)
            break;
        signalfd_siginfo drained;
        while (::read(children, &drained, sizeof drained) > 0) {
        }
        for (std::size_t index = 2; index < entries.size(); ++index) {
            if (!entries[index].revents)
                continue;
            for (auto& [pid, pending] : m_pending) {
                if (pending.status_pipe.get() == entries[index].fd) {
                    resolve(pending);
                    break;
                }
            }
        }
        reap_children();
        if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) && !handle_request())
            break; // the program has ended
    }
    end_everything();
}

} // namespace

sigset_t become_subreaper(const char* name) {
    (void)::prctl(PR_SET_NAME, name);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const int ignored : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        (void)std::signal(ignored, SIG_IGN);
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    return child_signal;
}

void run(int socket) {
    Keeper(socket).run();
}

} // namespace keeper
