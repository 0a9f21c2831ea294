#include "processes/process_groups.h"

#include "base/log.h"

namespace processes {
namespace {

const base::log::Target log_target("platform");

} // namespace

TreeStopOutcome cancel_process_tree_observed(pid_t process_group, base::process::Child* leader,
                                             update::UpdateGate& gate) {
    // The schedule: SIGKILL after about 500 ms, and the last probe about a second later.
    const TreeStopOutcome outcome = base::process::stop_process_group(process_group, leader);
    if (outcome.confirmed())
        return outcome;
    log_target.warn("could not confirm that process group {} stopped (last probe: {})",
                    process_group, to_string(outcome.final_probe));
    gate.set_blocked();
    return outcome;
}

base::process::SessionStopOutcome finish_session_end(pid_t session, update::UpdateGate& gate) {
    auto outcome = base::process::finish_session_stop(session);
    if (outcome.confirmed())
        return outcome;
    log_target.warn("could not confirm that session {} ended ({} processes remain)", session,
                    outcome.remaining);
    gate.set_blocked();
    // Reported, but not taken for ended: a member that was killed can take longer than a second
    // to go on a busy machine (it must be run to its end, and its zombie reaped), and the session
    // is ended only once it is empty. What is left keeps being killed and looked at; only a
    // member stuck in the kernel for good is given up, after a long while.
    outcome = base::process::finish_session_stop(
        session, base::process::SessionStopTimings{std::chrono::milliseconds(0), stuck_member_wait,
                                                   stuck_member_interval});
    if (!outcome.confirmed())
        log_target.warn("gave up on {} processes of session {}", outcome.remaining, session);
    return outcome;
}

} // namespace processes
