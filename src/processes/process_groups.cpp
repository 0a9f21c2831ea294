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
    const auto outcome = base::process::finish_session_stop(session);
    if (outcome.confirmed())
        return outcome;
    log_target.warn("could not confirm that session {} ended ({} processes remain)", session,
                    outcome.remaining);
    gate.set_blocked();
    return outcome;
}

} // namespace processes
