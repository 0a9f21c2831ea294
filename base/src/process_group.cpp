#include "base/process_group.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/os_error.h"

namespace base::process {
namespace {

// An exited leader keeps its group until its status is collected. The group's other members are
// reaped by whoever adopted them (the keeper, for the commands it started). A failure leaves the
// collecting to the next probe; the probe itself decides.
GroupProbe reap_and_probe(pid_t process_group, Child* leader) {
    if (leader)
        (void)leader->try_wait();
    return process_group_probe(process_group);
}

bool gone_within(pid_t process_group, Child* leader, std::chrono::milliseconds wait,
                 std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reap_and_probe(process_group, leader) == GroupProbe::Gone)
            return true;
        std::this_thread::sleep_for(interval);
    }
    return false;
}

} // namespace

std::string_view to_string(GroupProbe probe) {
    switch (probe) {
    case GroupProbe::Alive:
        return "alive";
    case GroupProbe::Gone:
        return "gone";
    case GroupProbe::PermissionDenied:
        return "permission_denied";
    case GroupProbe::OtherError:
        return "other_error";
    }
    return "other_error";
}

GroupProbe process_group_probe(pid_t process_group) {
    if (::kill(-process_group, 0) == 0)
        return GroupProbe::Alive;
    switch (errno) {
    case ESRCH:
        return GroupProbe::Gone;
    case EPERM:
        return GroupProbe::PermissionDenied;
    default:
        return GroupProbe::OtherError;
    }
}

Result<void> signal_process_group(pid_t process_group, int signal) {
    // A non-positive id would address our own group or every process we may signal.
    if (process_group <= 0)
        return fail(ErrorKind::invalid_input,
                    "invalid process group " + std::to_string(process_group));
    if (::kill(-process_group, signal) != 0)
        return last_os_error();
    return ok();
}

GroupStopOutcome stop_process_group(pid_t process_group, Child* leader,
                                    const GroupStopTimings& timings) {
    GroupStopOutcome outcome;
    // Failed sends are not reported: the probes decide.
    (void)signal_process_group(process_group, SIGTERM);
    if (gone_within(process_group, leader, timings.after_terminate, timings.probe_interval))
        return outcome;
    (void)signal_process_group(process_group, SIGKILL);
    outcome.kill_sent = true;
    if (gone_within(process_group, leader, timings.after_kill, timings.probe_interval))
        return outcome;
    outcome.final_probe = reap_and_probe(process_group, leader);
    return outcome;
}

UniqueFd open_member(pid_t pid, pid_t id, Fellowship fellowship) {
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return UniqueFd();
    UniqueFd member(static_cast<int>(pidfd));
    const auto ids = process_status(pid);
    if (!ids || ids->state == 'Z' ||
        (fellowship == Fellowship::session ? ids->session : ids->group) != id)
        return UniqueFd();
    return member;
}

namespace {

void signal_members(const std::vector<pid_t>& members, pid_t session, int signal) {
    for (const pid_t pid : members)
        if (auto member = open_member(pid, session, Fellowship::session))
            (void)::syscall(SYS_pidfd_send_signal, member.get(), signal, nullptr, 0);
}

// Reads the session until it is empty or `wait` passed; answers what it last held.
std::vector<pid_t> members_after(pid_t session, std::chrono::milliseconds wait,
                                 std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto members = session_members(session);
        if (members.empty() || std::chrono::steady_clock::now() >= deadline)
            return members;
        std::this_thread::sleep_for(interval);
    }
}

} // namespace

void hang_up_session(pid_t session) {
    if (session <= 0)
        return;
    const auto members = session_members(session);
    // SIGCONT too: a stopped job would otherwise hold the hang-up until it is continued.
    signal_members(members, session, SIGHUP);
    signal_members(members, session, SIGCONT);
}

SessionStopOutcome finish_session_stop(pid_t session, const SessionStopTimings& timings) {
    SessionStopOutcome outcome;
    if (session <= 0)
        return outcome;
    auto members = members_after(session, timings.after_hangup, timings.probe_interval);
    if (!members.empty()) {
        outcome.kill_sent = true;
        // Processes may have joined the session since it was last read (a member forked): each
        // read is signalled again until the session is empty or the time is up.
        const auto deadline = std::chrono::steady_clock::now() + timings.after_kill;
        while (!members.empty() && std::chrono::steady_clock::now() < deadline) {
            signal_members(members, session, SIGKILL);
            std::this_thread::sleep_for(timings.probe_interval);
            members = session_members(session);
        }
    }
    outcome.remaining = members.size();
    return outcome;
}

SessionStopOutcome stop_session(pid_t session, const SessionStopTimings& timings) {
    hang_up_session(session);
    return finish_session_stop(session, timings);
}

} // namespace base::process
