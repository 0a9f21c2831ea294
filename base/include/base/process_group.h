#pragma once
// Stopping a whole process group and confirming that it is gone. A group is gone only when the
// system says so; zombies keep it answering, so its leader's status, when that is ours to collect,
// is collected before each probe (the keeper reaps the orphaned members of the groups it started).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/process_table.h"
#include "base/result.h"
#include "base/spawn.h"

namespace base::process {

// Whether a process group still exists, by sending it signal 0.
enum class GroupProbe {
    Alive,            // the signal test succeeded
    Gone,             // no such process group
    PermissionDenied, // the group exists but may not be signalled
    OtherError,
};

std::string_view to_string(GroupProbe probe);

GroupProbe process_group_probe(pid_t process_group);

// Sends `signal` to every process of the group; a non-positive id is refused (invalid_input).
Result<void> signal_process_group(pid_t process_group, int signal);

// How long each stage of a stop waits for the group to go.
struct GroupStopTimings {
    std::chrono::milliseconds after_terminate{500};
    std::chrono::milliseconds after_kill{1000};
    std::chrono::milliseconds probe_interval{50};
};

struct GroupStopOutcome {
    // The last probe's answer: Gone when the group was confirmed gone.
    GroupProbe final_probe = GroupProbe::Gone;
    // Whether SIGTERM was not enough and SIGKILL was sent.
    bool kill_sent = false;

    bool confirmed() const { return final_probe == GroupProbe::Gone; }
};

// SIGTERM to the group, SIGKILL once `after_terminate` passed, and probes until the group is
// gone or `after_kill` passed too. `leader`, when the group's leader is our child, has its status
// collected before each probe (and kept for its other waiters): an exited but unreaped leader
// keeps its group alive. Blocks the calling thread for the waits between probes.
GroupStopOutcome stop_process_group(pid_t process_group, Child* leader,
                                    const GroupStopTimings& timings = {});

// What a process shares with others under its own id: the group or the session it leads.
enum class Fellowship { group, session };

// A pidfd of `pid` while it is still a live member of the group or session `id`: read again after
// the pidfd is open, so a member that was reaped and whose id a stranger took since it was listed
// is never touched (the pidfd keeps naming the process it was opened on). Empty otherwise.
UniqueFd open_member(pid_t pid, pid_t id, Fellowship fellowship);

struct SessionStopTimings {
    std::chrono::milliseconds after_hangup{200};
    std::chrono::milliseconds after_kill{1000};
    std::chrono::milliseconds probe_interval{10};
};

struct SessionStopOutcome {
    // How many processes the session still held when it was last read.
    std::size_t remaining = 0;
    // Whether SIGHUP was not enough and SIGKILL was sent.
    bool kill_sent = false;

    bool confirmed() const { return remaining == 0; }
};

// Ends every process of session `session` (its leader already ended): each member gets SIGHUP,
// as a terminal's hang-up would give it, and SIGKILL once `after_hangup` passed; then the session
// is read until it is empty or `after_kill` passed too. Members that leave their group or start
// new groups stay in the session, so the session id, unlike a group id, reaches them all. A
// non-positive id is never looked at. Blocks the calling thread for the waits between reads.
SessionStopOutcome stop_session(pid_t session, const SessionStopTimings& timings = {});

// stop_session in two steps, for a leader that is our child: hang_up_session gives every member
// SIGHUP (and SIGCONT, so a stopped job takes it now) while the exited leader, not yet collected,
// still holds the session's id, so the id names no stranger; once the leader was collected,
// finish_session_stop waits `after_hangup` from its call, kills what is left and reads the session
// until it is empty. While any member lives the system gives no new process the session's id.
void hang_up_session(pid_t session);
SessionStopOutcome finish_session_stop(pid_t session, const SessionStopTimings& timings = {});

} // namespace base::process
