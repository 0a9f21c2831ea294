#pragma once
// Stopping a whole process group or session with proof that it is gone, shared by stream commands
// and terminal sessions; an unconfirmed stop blocks updates.

#include <sys/types.h>

#include <chrono>

#include "base/process_group.h"
#include "base/spawn.h"
#include "update/update_safety.h"

namespace processes {

// The process-group primitives live in base; these names stay for the callers here.
using base::process::GroupProbe;
using base::process::process_group_probe;
using base::process::signal_process_group;
using base::process::to_string;
using TreeStopOutcome = base::process::GroupStopOutcome;

// Stops process group `process_group` (SIGTERM, then SIGKILL after about 500 ms) and confirms
// that it is gone, giving up after about 1.5 s. The group's leader, when it is our child, is
// passed as `leader`: an exited but unreaped leader keeps its group alive, so each probe first
// collects its status (kept in `leader` for its other waiters); its orphaned members, for commands
// started under the keeper (base::process::start_keeper), are reaped there at once, so the
// confirmation does not wait for the system's init to reap them. When the group cannot be
// confirmed gone, `blocked` is set on `gate`, so that no update is installed while a stray
// process may still run. Blocks the calling thread for the waits between probes.
TreeStopOutcome cancel_process_tree_observed(pid_t process_group, base::process::Child* leader,
                                             update::UpdateGate& gate);

// Ending what is left of session `session` once its leader has ended, in two steps around the
// collection of the leader's status (see base::process::hang_up_session): every member gets
// SIGHUP, then SIGKILL about 200 ms later, and the session is confirmed empty. One that is not
// empty about a second after that is logged and sets `blocked` on `gate`, as an unconfirmed group
// stop does; what is left is still killed and waited for, up to `stuck_member_wait`, so that the
// session counts as ended only once it is. The second step blocks the calling thread meanwhile.
inline constexpr std::chrono::seconds stuck_member_wait{30};
inline constexpr std::chrono::milliseconds stuck_member_interval{100};
using base::process::hang_up_session;
base::process::SessionStopOutcome finish_session_end(pid_t session, update::UpdateGate& gate);

} // namespace processes
