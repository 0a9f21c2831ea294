#pragma once
// Child processes: started with posix_spawn so that nothing of ours leaks into them (only the
// descriptors mapped to 0/1/2 survive, signal dispositions and the mask start clean), and waited
// for only by their own pid or pidfd, never by "any child", so one owner can never steal
// another owner's exit status. Commands whose orphans must be reaped start under the keeper
// (base/keeper.h).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace base::process {

// The pipe ends and pidfds of children are owned like every other descriptor.
using OwnedFd = base::UniqueFd;

// How a child ended: its exit code, or the signal that killed it.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(code, 0); }
    static ExitStatus signaled(int signal) { return ExitStatus(0, signal); }

    bool success() const { return m_signal == 0 && m_code == 0; }
    // The exit code when the process exited normally.
    std::optional<int> code() const;
    // The signal when a signal ended the process.
    std::optional<int> signal() const;
    // The exit code, or -1 when a signal ended the process (what the page is told).
    int code_or_minus_one() const { return m_signal != 0 ? -1 : m_code; }
    // "exit status: 3" or "signal: 9 (Killed)", for logs and error texts.
    std::string to_string() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(int code, int signal) : m_code(code), m_signal(signal) {}
    int m_code;
    int m_signal;
};

// Where one of the child's standard streams comes from.
class Stdio {
public:
    enum class Kind { Inherit, Null, Pipe, Descriptor, Path };

    // The program's own stream of the same number.
    static Stdio inherit() { return Stdio(Kind::Inherit); }
    // /dev/null, opened read-write.
    static Stdio null() { return Stdio(Kind::Null); }
    // A new pipe; the parent's end is returned by spawn.
    static Stdio pipe() { return Stdio(Kind::Pipe); }
    // An existing descriptor of ours, duplicated onto the stream (ours stays open).
    static Stdio descriptor(int descriptor) {
        Stdio stdio(Kind::Descriptor);
        stdio.m_descriptor = descriptor;
        return stdio;
    }
    // A path opened in the child after it entered its new session, so that a terminal device
    // opened this way becomes the child's controlling terminal.
    static Stdio path(std::string path, int open_flags) {
        Stdio stdio(Kind::Path);
        stdio.m_path = std::move(path);
        stdio.m_open_flags = open_flags;
        return stdio;
    }

    Kind kind() const { return m_kind; }
    int descriptor_number() const { return m_descriptor; }
    const std::string& path_name() const { return m_path; }
    int open_flags() const { return m_open_flags; }

private:
    explicit Stdio(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    int m_descriptor = -1;
    std::string m_path;
    int m_open_flags = 0;
};

// Which session and process group the child joins.
enum class ProcessGroup {
    Inherit,    // ours
    NewSession, // setsid(): the child leads a new session and group whose id is its pid
    NewGroup,   // setpgid(0, 0): the child leads a new group in our session
};

// Whether the parent's ends of the pipes are non-blocking (for poll loops) or blocking.
enum class PipeBlocking { Blocking, NonBlocking };

// Everything needed to start one child.
struct Command {
    // A path, or a bare name looked up through PATH.
    std::string program;
    // The arguments after argv[0]; argv[0] is `program`.
    std::vector<std::string> arguments;
    // "NAME=value" entries; nullopt passes our own environment on unchanged.
    std::optional<std::vector<std::string>> environment;
    // The child's working directory; nullopt keeps ours.
    std::optional<std::string> working_directory;
    // Where the child starts instead when `working_directory` is missing or not a folder; nullopt
    // makes that a failed start.
    std::optional<std::string> working_directory_fallback;
    Stdio standard_input = Stdio::inherit();
    Stdio standard_output = Stdio::inherit();
    Stdio standard_error = Stdio::inherit();
    ProcessGroup group = ProcessGroup::Inherit;
    PipeBlocking pipe_blocking = PipeBlocking::Blocking;
};

// A started child. Waits and signals may come from several threads at once: the exit status is
// collected once, kept, and handed to every waiter. Dropping a Child neither kills nor reaps it.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The process id given at start; stays readable after the child was reaped.
    pid_t pid() const;
    // For poll loops: readable once the child has exited (its pidfd), or, for a child the keeper
    // started, once the keeper told its status.
    int pidfd() const;
    // The process id while it still names our child, nullopt once the child was reaped (the id
    // may then belong to someone else).
    std::optional<pid_t> id() const;
    // The exit status if it has been collected already, without asking the system.
    std::optional<ExitStatus> status() const;

    // Collects the exit status if the child has exited (never blocks).
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child exits.
    Result<ExitStatus> wait();
    // Blocks until the child exits or `timeout` passes (then nullopt).
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

    // For a child the keeper started: whether the keeper died before it told the status, and
    // everything the keeper held (the child, and whatever it started, in any group or session)
    // was then ended by the keeper's guardian, which confirmed it. Its status is then unknown:
    // waits answer "the process keeper is gone".
    bool ended_without_keeper() const;

    // Sends `signal` to the child itself through its pidfd (never to a recycled pid). A child
    // that was already reaped is not signalled and that is not an error.
    Result<void> send_signal(int signal);

private:
    friend struct SpawnAccess;
    struct State;
    explicit Child(std::unique_ptr<State> state);
    Result<std::optional<ExitStatus>>
        wait_until(std::optional<std::chrono::steady_clock::time_point>);

    std::unique_ptr<State> m_state;
};

// A started child with the parent's ends of the pipes it asked for (close-on-exec).
struct SpawnedChild {
    Child child;
    OwnedFd standard_input;  // write end, when standard_input was Stdio::pipe()
    OwnedFd standard_output; // read end, when standard_output was Stdio::pipe()
    OwnedFd standard_error;  // read end, when standard_error was Stdio::pipe()
};

// Starts `command`. Errors carry the system's text, for example a missing program or working
// directory: "No such file or directory (os error 2)".
Result<SpawnedChild> spawn(const Command& command);

// Whether `name` = `value` can be an environment entry that means what it says: "NAME=value"
// splits at the first "=", so a name that is empty or holds "=" would set another variable (or
// give another value), and a NUL ends the entry early wherever the system reads it.
bool is_valid_variable(std::string_view name, std::string_view value);

// Our own environment as "NAME=value" entries, in the system's order.
std::vector<std::string> current_environment();
// The value of `name` in `environment`, if present.
std::optional<std::string> find_variable(const std::vector<std::string>& environment,
                                         std::string_view name);
// Sets `name` to `value`, replacing every earlier entry of that name in place (or appending).
void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value);
// Removes every entry of `name`.
void remove_variable(std::vector<std::string>& environment, std::string_view name);

} // namespace base::process
