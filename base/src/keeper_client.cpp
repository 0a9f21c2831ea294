// The program's side of the keeper: starting it under its guardian (and starting both again when
// the keeper died) from the file opened at start-up, the requests that run side by side over its
// socket, and the thread that reads its answers.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <thread>

#include "base/descriptor.h"
#include "base/keeper.h"
#include "base/keeper_protocol.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "child_state.h"

extern char** environ;

namespace base::process {
namespace {

namespace protocol = keeper_protocol;

// Where the keeper's file is put in the starting child, so that it is started from the file this
// process opened, whatever its path names by now.
constexpr int keeper_file_descriptor = 4;
// How long a keeper just started may take to greet before it is taken for something else.
constexpr std::chrono::seconds greeting_wait{5};
// How long a cancelled start may take to end before its caller stops waiting for it.
constexpr std::chrono::seconds cancel_wait{5};
// How long a release, and the keeper's own end, may take.
constexpr std::chrono::seconds keeper_answer_wait{5};
// How long the guardian of a keeper that died may take to end what the keeper held, and itself.
constexpr std::chrono::seconds keeper_loss_wait{5};
// How often a waiting start asks whether it was cancelled.
constexpr std::chrono::milliseconds cancel_poll{10};

// The umask as it is now, without changing it (umask() can only be read by setting it).
mode_t current_umask() {
    UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (status) {
        if (auto text = read_to_end(status.get())) {
            const auto at = text->find("\nUmask:");
            if (at != std::string::npos)
                return static_cast<mode_t>(std::strtoul(text->c_str() + at + 7, nullptr, 8));
        }
    }
    return 022;
}

// What a direct child would inherit of the scheduling and memory settings: the calling thread's
// nice value and CPUs (they are per thread; a direct child takes the spawning thread's), and the
// process's OOM score adjustment.
void add_scheduling(protocol::StartRequest& request) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        request.nice = nice;
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        request.cpu_affinity.assign(reinterpret_cast<const char*>(&cpus), sizeof cpus);
    UniqueFd score(::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (score && read_some(score.get(), text, sizeof text - 1))
        request.oom_score_adjustment = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

std::vector<protocol::Limit> current_limits() {
    std::vector<protocol::Limit> limits;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit value;
        if (::getrlimit(static_cast<__rlimit_resource>(resource), &value) == 0)
            limits.push_back(protocol::Limit{resource, static_cast<std::uint64_t>(value.rlim_cur),
                                             static_cast<std::uint64_t>(value.rlim_max)});
    }
    return limits;
}

Error cancelled_start() {
    return fail(ErrorKind::refused, "the start was cancelled");
}

} // namespace

void KeptExit::tell(std::optional<ExitStatus> exit_status) {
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

// How far a start went with a keeper that is gone by the time it fails.
enum class StartReach {
    // The keeper never said that it read the start: nothing of it ran, and it may go to the next.
    not_read,
    // It did, and may have started the program before it died: never started twice.
    read,
};

// One keeper, its guardian and the requests to the keeper.
class KeeperConnection : public std::enable_shared_from_this<KeeperConnection> {
public:
    // Starts the guardian from `file` (a handle of the keeper's executable), which starts the
    // keeper, and waits for the keeper's greeting.
    static Result<std::shared_ptr<KeeperConnection>> start(int file);

    // `reach` tells, for a start that failed, whether the keeper had read it.
    Result<SpawnedChild> spawn(const Command& command, const StartCancelled& cancelled,
                               StartReach& reach);
    void release(pid_t pid);
    // Closes our end: the keeper ends everything below it and exits, and so does its guardian
    // then; waits until it did.
    void stop();
    // Whether the guardian has ended and was collected (or cannot be waited for): never blocks.
    bool collected() {
        const auto status = m_guardian->try_wait();
        return !status || status->has_value();
    }

    bool gone() const {
        std::lock_guard lock(m_mutex);
        return m_gone;
    }
    // The keeper's own pid, from its greeting (the guardian is our child, the keeper its).
    pid_t pid() const { return m_keeper_pid; }

private:
    struct Waiter {
        std::optional<protocol::Record> answer;
        // The keeper said that it read this start.
        bool read = false;
        bool descriptor_lost = false;
        std::shared_ptr<KeptExit> kept;
    };

    void read_answers();
    void handle(const protocol::Record& record, std::vector<OwnedFd>& descriptors, bool lost);
    void lose_keeper();
    bool send(const protocol::Header& header, const std::vector<int>& descriptors = {},
              const std::string& body = {});
    // Registers a request; its answer goes to `waiter`.
    std::uint32_t enlist(Waiter& waiter);

    OwnedFd m_socket;
    std::optional<Child> m_guardian;
    pid_t m_keeper_pid = -1;
    std::mutex m_send_mutex; // one message at a time on the socket; a leaf
    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<std::uint32_t, Waiter*> m_requests;
    // Started programs whose exit was not told yet.
    std::map<pid_t, std::shared_ptr<KeptExit>> m_waiting;
    std::uint32_t m_next_request = 0;
    bool m_gone = false;
};

// Waits, at most greeting_wait in all, for the first record of a keeper just started: its
// greeting, whole; answers the keeper's pid. A process that writes part of it and then stalls is
// not waited for longer. Kind refused: it greeted, but not as this program's keeper (another
// program, another build).
Result<pid_t> await_greeting(int socket) {
    const auto deadline = std::chrono::steady_clock::now() + greeting_wait;
    protocol::Record greeting;
    std::size_t done = 0;
    while (done < sizeof greeting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{socket, POLLIN, 0};
        const auto ready =
            left.count() > 0 ? KESH_TRY(poll_for(std::span(&entry, 1), left)) : std::size_t{0};
        if (ready == 0)
            return fail(ErrorKind::timed_out,
                        "it did not greet within " + std::to_string(greeting_wait.count()) + " s");
        // Without room for descriptors: any sent along are closed by the system, not kept here.
        const ssize_t count = ::recv(socket, reinterpret_cast<char*>(&greeting) + done,
                                     sizeof greeting - done, MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            return fail("it ended without a greeting");
        done += static_cast<std::size_t>(count);
    }
    if (static_cast<protocol::Answer>(greeting.kind) != protocol::Answer::greeting ||
        greeting.code != protocol::protocol_version || greeting.pid <= 0)
        return fail(ErrorKind::refused,
                    "it answered something other than this program's keeper greeting");
    return greeting.pid;
}

Result<std::shared_ptr<KeeperConnection>> KeeperConnection::start(int file) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return last_os_error();
    OwnedFd ours(ends[0]);
    OwnedFd given(ends[1]);
    // Above 3, so that the move onto 3 in the child is a real dup2 (which clears close-on-exec).
    OwnedFd theirs = KESH_TRY(duplicate(given.get(), 10));
    given.reset();

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (const int error_number = posix_spawnattr_init(&attributes); error_number != 0)
        return os_error(error_number);
    if (const int error_number = posix_spawn_file_actions_init(&actions); error_number != 0) {
        posix_spawnattr_destroy(&attributes);
        return os_error(error_number);
    }
    sigset_t all_signals;
    sigset_t no_signals;
    std::memset(&all_signals, 0xff, sizeof all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    // A group of its own: a signal to the program's group (a terminal's interrupt, a kill of the
    // whole group) does not take the guardian with it before the keeper has ended what it holds.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
    // /dev/null on its standard streams: it holds none of ours, so a parent that reads our
    // output sees its end when we end.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, file, keeper_file_descriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, keeper_file_descriptor + 1);
    // The guardian, which starts the keeper as its only child (keeper/guardian.cpp).
    char name[] = "kesh-keeper";
    char* argv[] = {name, nullptr};
    // Executed through its descriptor: the file opened at start-up, even once it was replaced or
    // removed on disk (an update, say).
    const std::string path = "/proc/self/fd/" + std::to_string(keeper_file_descriptor);
    pid_t pid = -1;
    const int error_number = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error_number != 0)
        return os_error(error_number);
    theirs.reset();

    auto connection = std::make_shared<KeeperConnection>();
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        // It ends by itself once our end closes; collect it, as nobody else will.
        const int saved = errno;
        ours.reset();
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return os_error(saved);
    }
    connection->m_socket = std::move(ours);
    connection->m_guardian.emplace(SpawnAccess::make(pid, OwnedFd(static_cast<int>(pidfd))));
    auto greeted = await_greeting(connection->m_socket.get());
    if (!greeted) {
        // Not our keeper, or none that works: ended with its process group (it leads one, and
        // not yet collected it holds the group's id), and collected. What it started in a group
        // of its own ends only if it ends with its socket, as our keeper would.
        (void)connection->m_guardian->send_signal(SIGKILL);
        (void)::kill(-pid, SIGKILL);
        connection->stop();
        return std::move(greeted).take_error();
    }
    connection->m_keeper_pid = *greeted;
    auto reader =
        Thread::spawn("kesh-keeper-io", 256 * 1024, [connection] { connection->read_answers(); });
    if (!reader) {
        connection->stop();
        return std::move(reader).take_error();
    }
    reader->detach();
    return connection;
}

bool KeeperConnection::send(const protocol::Header& header, const std::vector<int>& descriptors,
                            const std::string& body) {
    std::lock_guard lock(m_send_mutex);
    return protocol::send_with_descriptors(m_socket.get(), &header, sizeof header, descriptors) &&
           protocol::send_all(m_socket.get(), body);
}

std::uint32_t KeeperConnection::enlist(Waiter& waiter) {
    std::lock_guard lock(m_mutex);
    std::uint32_t request = ++m_next_request;
    if (request == 0)
        request = ++m_next_request;
    m_requests[request] = &waiter;
    return request;
}

void KeeperConnection::handle(const protocol::Record& record, std::vector<OwnedFd>& descriptors,
                              bool lost) {
    std::unique_lock lock(m_mutex);
    switch (static_cast<protocol::Answer>(record.kind)) {
    case protocol::Answer::started: {
        const auto found = m_requests.find(record.request);
        Waiter* waiter = found != m_requests.end() ? found->second : nullptr;
        if (!waiter || lost || descriptors.empty()) {
            // Nobody can own it: its waiter gave up, or its pidfd did not arrive (we are at our
            // descriptor limit), so it could never be signalled safely. The keeper ends it.
            if (waiter) {
                waiter->descriptor_lost = true;
                waiter->answer = record;
            }
            lock.unlock();
            (void)send(protocol::Header{static_cast<std::int32_t>(protocol::Request::abandon), 0, 0,
                                        record.pid});
            m_answered.notify_all();
            return;
        }
        // Registered before any later record is read, so that its exit finds it.
        waiter->kept->pidfd = std::move(descriptors.front());
        m_waiting[record.pid] = waiter->kept;
        waiter->answer = record;
        break;
    }
    case protocol::Answer::failed:
    case protocol::Answer::refused:
    case protocol::Answer::released: {
        const auto found = m_requests.find(record.request);
        if (found != m_requests.end())
            found->second->answer = record;
        break;
    }
    case protocol::Answer::received: {
        const auto found = m_requests.find(record.request);
        if (found != m_requests.end())
            found->second->read = true;
        return;
    }
    case protocol::Answer::greeting: // only ever the first record, read before this thread runs
        return;
    case protocol::Answer::exited: {
        const auto found = m_waiting.find(record.pid);
        if (found == m_waiting.end())
            return;
        auto kept = found->second;
        m_waiting.erase(found);
        lock.unlock();
        kept->tell(record.signal != 0 ? ExitStatus::signaled(record.signal)
                                      : ExitStatus::exited(record.code));
        return;
    }
    }
    lock.unlock();
    m_answered.notify_all();
}

void KeeperConnection::read_answers() {
    for (;;) {
        protocol::Record record;
        std::vector<OwnedFd> descriptors;
        const auto received =
            protocol::receive_with_descriptors(m_socket.get(), &record, sizeof record, descriptors);
        if (received == protocol::Received::ended)
            break;
        handle(record, descriptors, received == protocol::Received::descriptors_lost);
    }
    lose_keeper();
}

// The keeper is gone (it ended, or was killed). Its guardian, our child, is now the parent of
// everything the keeper held, whatever group or session it moved to, and ends it all as its parent
// (keeper/guardian.cpp), then exits: with status 0 once nothing of it is left. So this side
// signals nothing, by number or otherwise: it waits a while for the guardian, then tells each
// program whose exit the keeper had not told that the keeper is gone, and whether the guardian
// confirmed that everything ended.
void KeeperConnection::lose_keeper() {
    std::map<pid_t, std::shared_ptr<KeptExit>> orphaned;
    {
        std::lock_guard lock(m_mutex);
        m_gone = true;
        orphaned.swap(m_waiting);
    }
    m_answered.notify_all();
    const auto ended = m_guardian->wait_for(keeper_loss_wait);
    const bool confirmed = ended && *ended && (*ended)->success();
    for (auto& [pid, kept] : orphaned) {
        {
            std::lock_guard lock(kept->mutex);
            kept->ended_without_keeper = confirmed;
        }
        kept->tell(std::nullopt);
    }
}

Result<SpawnedChild> KeeperConnection::spawn(const Command& command,
                                             const StartCancelled& cancelled, StartReach& reach) {
    reach = StartReach::not_read;
    auto kept = std::make_shared<KeptExit>();
    kept->ready = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!kept->ready)
        return last_os_error();
    kept->keeper = weak_from_this();

    // Our ends of the pipes stay here; the child's ends travel to the keeper.
    SpawnedChild result{SpawnAccess::make(-1, OwnedFd()), OwnedFd(), OwnedFd(), OwnedFd()};
    std::vector<OwnedFd> child_ends;
    protocol::StartRequest request;
    request.command = command;
    Command& forwarded = request.command;
    if (!forwarded.environment)
        forwarded.environment = current_environment();
    const struct {
        Stdio Command::*stream;
        OwnedFd SpawnedChild::*parent;
        bool parent_reads;
    } streams[] = {{&Command::standard_input, &SpawnedChild::standard_input, false},
                   {&Command::standard_output, &SpawnedChild::standard_output, true},
                   {&Command::standard_error, &SpawnedChild::standard_error, true}};
    for (int number = 0; number < 3; ++number) {
        const auto& stream = streams[number];
        if ((forwarded.*stream.stream).kind() == Stdio::Kind::Inherit) {
            // Our own stream, as a direct child would inherit it.
            forwarded.*stream.stream = Stdio::descriptor(number);
            continue;
        }
        if ((forwarded.*stream.stream).kind() != Stdio::Kind::Pipe)
            continue;
        auto pair = KESH_TRY(make_pipe(stream.parent_reads, command.pipe_blocking));
        result.*stream.parent = std::move(pair.parent);
        forwarded.*stream.stream = Stdio::descriptor(pair.child.get());
        child_ends.push_back(std::move(pair.child));
    }
    request.umask = current_umask();
    request.limits = current_limits();
    add_scheduling(request);
    // Our working folder as it is now, by handle: a relative folder, stream path or program
    // resolves from it, as in a direct child.
    OwnedFd working_folder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<int> descriptors;
    const std::string body = protocol::encode_start(request, working_folder.get(), descriptors);

    // Asked before anything reaches the keeper: a start given up while it waited (for a keeper
    // to greet, say) never runs its command.
    if (cancelled && cancelled())
        return cancelled_start();
    Waiter waiter;
    waiter.kept = kept;
    const std::uint32_t number = enlist(waiter);
    if (!send(protocol::Header{static_cast<std::int32_t>(protocol::Request::start), number,
                               static_cast<std::int32_t>(body.size()), 0},
              descriptors, body)) {
        // The socket fails only once the keeper is gone (its reader hears of it at once), and
        // what did not go out whole was never read.
        std::unique_lock lock(m_mutex);
        m_requests.erase(number);
        m_answered.wait_for(lock, keeper_answer_wait, [&] { return m_gone; });
        return fail("the process keeper cannot be reached");
    }
    child_ends.clear();

    // Wait for the answer, asking now and then whether the start was given up.
    std::optional<std::chrono::steady_clock::time_point> cancel_deadline;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (waiter.answer || m_gone)
            break;
        m_answered.wait_for(lock, cancel_poll);
        if (waiter.answer || m_gone)
            break;
        if (cancel_deadline) {
            if (std::chrono::steady_clock::now() < *cancel_deadline)
                continue;
            m_requests.erase(number);
            return fail(ErrorKind::timed_out, "the cancelled start did not end");
        }
        if (!cancelled)
            continue;
        lock.unlock();
        if (cancelled()) {
            (void)send(protocol::Header{static_cast<std::int32_t>(protocol::Request::cancel),
                                        number, 0, 0});
            cancel_deadline = std::chrono::steady_clock::now() + cancel_wait;
        }
        lock.lock();
    }
    m_requests.erase(number);
    working_folder.reset();
    if (!waiter.answer) {
        reach = waiter.read ? StartReach::read : StartReach::not_read;
        return fail("the process keeper is gone");
    }
    reach = StartReach::read;
    const protocol::Record answer = *waiter.answer;
    lock.unlock();
    if (static_cast<protocol::Answer>(answer.kind) == protocol::Answer::refused)
        return fail(
            ErrorKind::refused,
            std::to_string(answer.code) +
                " earlier starts were given up but cannot end (they wait in the kernel, on a "
                "file system that does not answer); no new start until one of them ends");
    if (static_cast<protocol::Answer>(answer.kind) != protocol::Answer::started) {
        if (cancel_deadline && answer.error == ECANCELED)
            return cancelled_start();
        return os_error(answer.error);
    }
    if (waiter.descriptor_lost)
        return with_prefix("the started program could not be kept (it was ended): ",
                           os_error(EMFILE));
    result.child = SpawnAccess::make_kept(answer.pid, std::move(kept));
    return result;
}

void KeeperConnection::release(pid_t pid) {
    Waiter waiter;
    const std::uint32_t number = enlist(waiter);
    if (send(protocol::Header{static_cast<std::int32_t>(protocol::Request::release), number, 0,
                              pid})) {
        std::unique_lock lock(m_mutex);
        m_answered.wait_for(lock, keeper_answer_wait, [&] { return waiter.answer || m_gone; });
    }
    std::lock_guard lock(m_mutex);
    m_requests.erase(number);
}

void KeeperConnection::stop() {
    (void)::shutdown(m_socket.get(), SHUT_RDWR);
    (void)m_guardian->wait_for(keeper_answer_wait);
}

namespace {

// Keepers are started from the file opened at start-up. One that fails to greet in time (a
// machine busy at log-in) or ends at once is tried again at a later start, first after this long
// and then after twice as long each time, up to the longest. A file that greets as something else
// before any keeper greeted is never tried again; once one greeted, the file is ours and was
// changed meanwhile (an update half-way, say), so it is tried again like a late one.
constexpr std::chrono::seconds retry_first{5};
constexpr std::chrono::seconds retry_longest{60};

struct Keepers {
    std::mutex mutex;
    // Told when a keeper's start ends, whatever its outcome.
    std::condition_variable settled;
    // The keeper's executable, opened at start-up: every keeper is started from it. Closed once
    // it greeted as something other than this program's keeper before any keeper greeted.
    UniqueFd file;
    std::shared_ptr<KeeperConnection> current;
    // Keepers that died and whose guardian had not ended when the next keeper greeted (it waits
    // for a child stuck in the kernel): collected once it has.
    std::vector<std::shared_ptr<KeeperConnection>> lost;
    // Once one greeted, starts go through a keeper, started anew when the last one died; until
    // then they start directly.
    bool greeted = false;
    // A keeper is being started (its greeting awaited) on a thread of its own, without the lock.
    bool starting = false;
    // No keeper is started before then, after one failed.
    std::chrono::steady_clock::time_point next_attempt{};
    std::chrono::seconds retry = retry_first;
    std::string last_failure;
};

// Never destroyed: reader threads may still use connections while the program's statics go.
Keepers& keepers() {
    static Keepers* const instance = new Keepers;
    return *instance;
}

bool running(const Keepers& state) {
    return state.current && !state.current->gone();
}

// Takes the outcome of a keeper's start. The caller holds the state's mutex.
void settle(Keepers& state, Result<std::shared_ptr<KeeperConnection>>& started) {
    state.starting = false;
    std::erase_if(state.lost, [](const auto& lost) { return lost->collected(); });
    if (started) {
        if (state.current && !state.current->collected())
            state.lost.push_back(std::move(state.current));
        state.current = std::move(*started);
        state.greeted = true;
        state.retry = retry_first;
        state.last_failure.clear();
    } else if (started.failure().kind == ErrorKind::refused && !state.greeted) {
        state.last_failure = started.error();
        state.file.reset();
    } else {
        state.last_failure = started.error();
        state.next_attempt = std::chrono::steady_clock::now() + state.retry;
        state.retry = std::min(state.retry * 2, retry_longest);
    }
    state.settled.notify_all();
}

// Starts a keeper from the file on a thread of its own, so that no start waits for its greeting
// unless it needs a keeper, and one that does can still be given up meanwhile. The state's mutex
// is held.
void begin_keeper_start(Keepers& state) {
    state.starting = true;
    const int file = state.file.get();
    auto thread = Thread::spawn("kesh-keeper-up", 256 * 1024, [&state, file] {
        auto started = KeeperConnection::start(file);
        std::string failure;
        bool first = false;
        bool again = false;
        {
            std::lock_guard lock(state.mutex);
            first = !state.greeted;
            settle(state, started);
            failure = state.last_failure;
            again = static_cast<bool>(state.file);
        }
        static const log::Target log_target("process_keeper");
        if (started)
            log_target.info("the process keeper runs{}", first ? "; commands start under it" : "");
        else if (!first)
            log_target.warn("the process keeper could not be started again ({}); commands and "
                            "terminals fail to start until it can be, and a later start tries "
                            "its file again",
                            failure);
        else if (again)
            log_target.warn("the process keeper could not be started ({}); commands start "
                            "directly until it can be, and a later start tries it again",
                            failure);
        else
            log_target.warn("the process keeper's file is not this program's keeper ({}); "
                            "commands start directly",
                            failure);
    });
    if (thread) {
        thread->detach();
        return;
    }
    Result<std::shared_ptr<KeeperConnection>> failed(std::move(thread).take_error());
    settle(state, failed);
}

} // namespace

void release_kept(pid_t pid, const KeptExit& kept) {
    if (auto connection = kept.keeper.lock())
        connection->release(pid);
}

Result<std::string> keeper_beside_program() {
    const std::string program = KESH_TRY(running_executable());
    return (std::filesystem::path(program).parent_path() / KESH_KEEPER_FILE_NAME).string();
}

Result<void> start_keeper(const std::string& file) {
    auto& state = keepers();
    std::unique_lock lock(state.mutex);
    state.settled.wait(lock, [&] { return !state.starting; });
    if (running(state))
        return fail("the process keeper was started already");
    auto found = open_file(file, O_PATH, FollowLinks::yes);
    if (!found)
        return with_prefix(file + ": ", std::move(found).take_error());
    UniqueFd opened = std::move(*found);
    // Above the standard streams and the descriptors a start puts in place, for good.
    if (opened.get() <= keeper_file_descriptor)
        opened = KESH_TRY(duplicate(opened.get(), keeper_file_descriptor + 1));
    state.file = std::move(opened);
    state.greeted = false;
    state.retry = retry_first;
    state.next_attempt = {};
    // Awaited here: the program's first commands should already run under it.
    state.starting = true;
    const int descriptor = state.file.get();
    lock.unlock();
    auto started = KeeperConnection::start(descriptor);
    lock.lock();
    settle(state, started);
    if (!started)
        return with_prefix(file + ": ", std::move(started).take_error());
    return ok();
}

void stop_keeper() {
    std::shared_ptr<KeeperConnection> connection;
    {
        auto& state = keepers();
        std::unique_lock lock(state.mutex);
        state.settled.wait(lock, [&] { return !state.starting; });
        connection = std::move(state.current);
    }
    if (!connection)
        return;
    connection->stop();
    if (!connection->collected()) {
        auto& state = keepers();
        std::lock_guard lock(state.mutex);
        state.lost.push_back(std::move(connection));
    }
}

std::optional<pid_t> keeper_pid() {
    auto& state = keepers();
    std::lock_guard lock(state.mutex);
    if (!running(state))
        return std::nullopt;
    return state.current->pid();
}

Result<SpawnedChild> spawn_kept(const Command& command, const StartCancelled& cancelled) {
    for (;;) {
        if (cancelled && cancelled())
            return cancelled_start();
        std::shared_ptr<KeeperConnection> connection;
        {
            auto& state = keepers();
            std::unique_lock lock(state.mutex);
            while (!running(state)) {
                if (state.file && !state.starting &&
                    std::chrono::steady_clock::now() >= state.next_attempt)
                    begin_keeper_start(state);
                // None greeted yet: directly, while one is tried now and then.
                if (!state.greeted)
                    break;
                // One did, so none of our commands starts without a keeper: this start waits for
                // the next keeper's greeting, or fails while none can be started.
                if (!state.starting)
                    return fail("the process keeper could not be started again: " +
                                state.last_failure);
                state.settled.wait_for(lock, cancel_poll);
                if (cancelled) {
                    lock.unlock();
                    const bool given_up = cancelled();
                    lock.lock();
                    if (given_up)
                        return cancelled_start();
                }
            }
            connection = state.current;
        }
        if (!connection)
            return spawn(command);
        // KeeperConnection::spawn asks once more just before it sends the start.
        StartReach reach = StartReach::read;
        auto started = connection->spawn(command, cancelled, reach);
        // A start that the keeper never read before it died goes to the next keeper, as one
        // that came a moment later would: nothing of it ran.
        if (started || reach == StartReach::read || !connection->gone())
            return started;
    }
}

} // namespace base::process
