#pragma once
// The idle inhibitor: `systemd-inhibit` holding an idle block for as long as a small shell script
// runs. The script first says "ready" (so we know the block was granted) and then waits on
// `tail --pid` for this program's process, so the inhibitor ends by itself if the program is
// gone without releasing it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/spawn.h"

namespace keep_awake {

// Which program to start as the inhibitor. Tests name a stand-in here instead of changing the
// environment of a running process.
struct InhibitorProgram {
    // A path, or a bare name looked up in `search_path`.
    std::string program = "systemd-inhibit";
    // The directories to search for a bare name, as in PATH; absent means our own PATH.
    std::optional<std::string> search_path;
};

// The arguments given to the inhibitor program, for the process `program_pid`.
std::vector<std::string> inhibitor_arguments(pid_t program_pid);

class InhibitorLock {
public:
    explicit InhibitorLock(InhibitorProgram program = {}) : m_program(std::move(program)) {}
    InhibitorLock(InhibitorLock&& other) noexcept;
    InhibitorLock& operator=(InhibitorLock&& other) noexcept;
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;
    // An inhibitor still held when the lock is dropped is stopped.
    ~InhibitorLock();

    // Starts the inhibitor and waits up to 5 s for its "ready". Fails with the reason
    // "inhibitor_spawn_failed" or "inhibitor_unconfirmed" (the child is then stopped).
    base::Result<void> acquire();
    // Stops the inhibitor, if one is held.
    void release();
    // Whether the held inhibitor still runs. Neither waits nor reaps, so the child's process
    // group id stays reserved for the signal that stops it.
    bool is_running() const;

    // The held child's process id, for tests.
    std::optional<pid_t> child_pid() const;

private:
    InhibitorProgram m_program;
    std::optional<base::process::Child> m_child;
    // Our end of the inhibitor's output pipe, open while it is held.
    base::process::OwnedFd m_output;
};

// A lock with no inhibitor running: what the worker starts with.
InhibitorLock lock();

// Sends SIGTERM to the child's process group and waits for the child to exit; a group that
// ignores it for 5 s gets SIGKILL. Errors are ignored: there is nothing left to do about them.
void stop(base::process::Child& child);

} // namespace keep_awake
