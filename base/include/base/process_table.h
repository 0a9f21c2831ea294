#pragma once
// The process table as /proc shows it: a process's ids and state, every process, a process's
// children and a session's members. Nothing here signals or waits; the keeper reads it too.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace base::process {

// What /proc says of a process: its parent, group and session ids and its state letter ("Z" for a
// zombie). nullopt once it is gone.
struct ProcessStatus {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    char state = 0;
};
std::optional<ProcessStatus> process_status(pid_t pid);
// Every process there is; one that ends while it is read is left out.
std::vector<ProcessStatus> every_process();

// The child processes of `parent`, from the kernel's list of each of its threads' children,
// or, where that list cannot be read, from every process's parent id.
std::vector<pid_t> child_processes(pid_t parent);
// The same, always from every process's parent id.
std::vector<pid_t> child_processes_by_scan(pid_t parent);

// Every process whose session id is `session`, whatever its group, zombies included (they keep
// the session's id in use until they are reaped). Read from /proc; a process that ends while it
// is read is left out.
std::vector<pid_t> session_members(pid_t session);

} // namespace base::process
