#pragma once
// Pseudo-terminals and the programs that run in them. Every descriptor here is close-on-exec from
// the moment it exists: a master that leaked into another child would keep the terminal open
// after its shell exited and would let that child read what the user types. The child is started
// by base::process::spawn (posix_spawn: everything it needs is prepared before it is created, and
// it only resets its signals, leads a new session, opens the terminal, changes directory and
// execs; an exec failure comes back to the caller), and it is signalled and waited for through
// its pidfd only.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/keeper.h"
#include "base/result.h"
#include "base/spawn.h"

namespace terminals {

struct TerminalSize {
    std::uint16_t rows = 24;
    std::uint16_t columns = 80;
};

// The master side of a pseudo-terminal. Dropping it closes the master descriptor it owns.
class PseudoTerminalMaster {
public:
    explicit PseudoTerminalMaster(base::UniqueFd descriptor)
        : m_descriptor(std::move(descriptor)) {}

    // The master descriptor, or nothing once it was closed.
    std::optional<int> raw_descriptor() const;
    // An independent reader: a close-on-exec duplicate of the master descriptor.
    base::Result<base::UniqueFd> clone_reader() const;
    // Sets the terminal's size (pixel sizes 0); the foreground process group gets SIGWINCH.
    base::Result<void> resize(TerminalSize size) const;

private:
    base::UniqueFd m_descriptor;
};

// Both sides of a new pseudo-terminal: the master, and the slave opened by this process so that
// the terminal stays usable until the child has opened it too.
struct PseudoTerminal {
    PseudoTerminalMaster master;
    base::UniqueFd slave;
    std::string slave_path;
};

// Opens a pseudo-terminal of `size`. Errors carry the system's text.
base::Result<PseudoTerminal> open_pseudo_terminal(TerminalSize size);

// What to run in the terminal. The environment is complete ("NAME=value" entries).
struct TerminalCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // Where the shell starts, and where instead when that is missing or not a folder (decided
    // by the child as it starts, so that a folder on a mount that does not answer stalls only
    // that start).
    std::string working_directory;
    std::string working_directory_fallback;
};

// A program running in a terminal, in a session of its own whose controlling terminal is the
// slave side. Its exit is seen without collecting its status, so that its pid, which is also
// its session's id, keeps naming it until the rest of the session was dealt with.
class TerminalChild {
public:
    explicit TerminalChild(base::process::Child child) : m_child(std::move(child)) {}

    pid_t pid() const { return m_child.pid(); }
    // The pid while it still names the child, which is also its session's id: not once its
    // status was collected, nor once its keeper died (see base::process::Child::id).
    std::optional<pid_t> id() const { return m_child.id(); }
    // Readable once the child has exited (see base::process::Child::pidfd).
    int pidfd() const { return m_child.pidfd(); }

    // Whether the child has exited; its status stays uncollected. Never blocks.
    bool has_exited() const;
    // Blocks until the child has exited; its status stays uncollected.
    void wait_exited() const;
    // Collects the exit status of a child that has exited: its exit code (1 when a signal ended
    // it), or -1 when it cannot be had.
    int collect();
    // Ends the child: SIGHUP, then up to five looks 50 ms apart, then SIGKILL. When the hang-up
    // cannot be sent, that error is answered and nothing more is done. Collects nothing.
    base::Result<void> end();

private:
    base::process::Child m_child;
};

// The home folder the shell starts in when no usable working directory was asked for: HOME of
// `environment`, else the account's, else "/". Nothing is looked at on disk.
std::string home_directory(const std::vector<std::string>& environment);

// Finds `program` as the child would run it: a path beginning with "/" must be executable; any
// other name is looked for relative to `working_directory`, then along PATH of `environment`.
base::Result<std::string> resolve_program(const std::string& program,
                                          const std::string& working_directory,
                                          const std::vector<std::string>& environment);

// Starts `command` with the slave side at `slave_path` as its controlling terminal and its
// standard input, output and error. Nothing of the program's own is inherited beyond the
// environment given. The start is given up once `cancelled` answers true.
base::Result<TerminalChild> spawn_in_terminal(const TerminalCommand& command,
                                              const std::string& slave_path,
                                              const base::process::StartCancelled& cancelled);

} // namespace terminals
