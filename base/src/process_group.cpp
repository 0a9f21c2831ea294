#include "base/process_group.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "base/os_error.h"

namespace base::process {
namespace {

// The leader first, so that the group-wide reaping never meets an unreaped leader. Failures
// leave the reaping to the next probe; the probe itself decides.
GroupProbe reap_and_probe(pid_t process_group, Child* leader) {
    if (leader)
        (void)leader->try_wait();
    (void)reap_orphaned_group_members(process_group);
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

} // namespace base::process
