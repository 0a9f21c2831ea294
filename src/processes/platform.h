#pragma once
// Process helpers shared by stream commands and terminal sessions: the user's shell, a shell
// command that starts in a session of its own, and stopping a whole process group with proof
// that it is gone.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_group.h"
#include "base/result.h"
#include "base/spawn.h"
#include "update/update_safety.h"

namespace platform {

struct ShellConfig {
    std::string shell;        // a path, or the bare name "sh" found through PATH
    std::string command_flag; // always "-lc": a login shell that runs the next argument
};

// Whether `path` is an existing regular file (symbolic links followed) with at least one
// execute bit. Whether we may execute it is not asked: the shell is the user's choice.
bool is_executable_regular_file(const std::string& path);

// Picks the shell from the value of SHELL (nullopt when unset) and the fixed fallbacks, taking
// the first candidate that `usable` accepts, else "sh". A SHELL value that is not valid UTF-8
// is not a candidate.
std::string resolve_user_shell(const std::optional<std::string>& shell_variable,
                               const std::function<bool(const std::string&)>& usable);

// The user's shell, resolved once per process on first use; later changes of SHELL or of the
// files have no effect.
ShellConfig get_shell_config();

// A command that runs `command_text` as `shell -lc command_text`, leading a new session and
// process group whose id is the child's pid. Callers add the environment, working directory and
// streams.
base::process::Command build_command(const ShellConfig& config, const std::string& command_text);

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
                                             update_safety::UpdateGate& gate);

// Ends what is left of session `session` once its leader has ended (SIGHUP to every member,
// SIGKILL about 200 ms later) and confirms that the session is empty, giving up after about
// 1.2 s. A session that cannot be confirmed empty is logged and sets `blocked` on `gate`, as an
// unconfirmed group stop does. Blocks the calling thread for the waits.
base::process::SessionStopOutcome end_session(pid_t session, update_safety::UpdateGate& gate);

} // namespace platform
