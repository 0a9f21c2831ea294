#include "processes/platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

#include "base/log.h"
#include "base/os_error.h"
#include "text/stream_utf8.h"

namespace platform {
namespace {

const base::log::Target log_target("platform");

constexpr const char* fallback_shells[] = {"/bin/sh", "/bin/bash", "/usr/bin/sh", "/usr/bin/bash"};

// The stop schedule: probes 50 ms apart, SIGKILL after 10 probes after SIGTERM, and a final
// probe after 20 more.
constexpr auto probe_interval = std::chrono::milliseconds(50);
constexpr int probes_after_terminate = 10;
constexpr int probes_after_kill = 20;

std::string resolve_from_environment() {
    const char* value = std::getenv("SHELL");
    std::optional<std::string> shell_variable;
    if (value)
        shell_variable = value;
    std::string shell = resolve_user_shell(shell_variable, is_executable_regular_file);
    log_target.debug("user shell: {}", shell);
    return shell;
}

// Probes the group. Zombies alone keep a group answering, so whatever of it is ours to reap is
// reaped first: the leader's status (kept in `leader` for its other waiters), then the members
// that its death orphaned onto us as the program's child subreaper. The leader comes first, so
// that the group-wide reaping never meets an unreaped leader.
GroupProbe probe(pid_t process_group, base::process::Child* leader) {
    if (leader)
        (void)leader->try_wait(); // a failure here only means there is nothing of ours to reap
    // A failure leaves the members to the next probe; the probe itself decides.
    (void)base::process::reap_orphaned_group_members(process_group);
    return process_group_probe(process_group);
}

} // namespace

bool is_executable_regular_file(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

std::string resolve_user_shell(const std::optional<std::string>& shell_variable,
                               const std::function<bool(const std::string&)>& usable) {
    if (shell_variable && stream_utf8::is_valid(*shell_variable) && usable(*shell_variable))
        return *shell_variable;
    for (const char* candidate : fallback_shells)
        if (usable(candidate))
            return candidate;
    return "sh";
}

ShellConfig get_shell_config() {
    // A function-local static is initialised exactly once; concurrent first callers wait for it.
    static const std::string user_shell = resolve_from_environment();
    return ShellConfig{user_shell, "-lc"};
}

base::process::Command build_command(const ShellConfig& config, const std::string& command_text) {
    base::process::Command command;
    command.program = config.shell;
    command.arguments = {config.command_flag, command_text};
    command.group = base::process::ProcessGroup::NewSession;
    return command;
}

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

base::Result<void> signal_process_group(pid_t process_group, int signal) {
    // A non-positive id would address our own group or every process we may signal.
    if (process_group <= 0)
        return base::fail("invalid process group " + std::to_string(process_group));
    if (::kill(-process_group, signal) != 0)
        return base::last_os_error();
    return base::ok();
}

TreeStopOutcome cancel_process_tree_observed(pid_t process_group, base::process::Child* leader,
                                             update_safety::UpdateGate& gate) {
    TreeStopOutcome outcome;
    // Failed sends are not reported: the probes decide.
    (void)signal_process_group(process_group, SIGTERM);
    for (int attempt = 0; attempt < probes_after_terminate; ++attempt) {
        if (probe(process_group, leader) == GroupProbe::Gone)
            return outcome;
        std::this_thread::sleep_for(probe_interval);
    }

    (void)signal_process_group(process_group, SIGKILL);
    outcome.kill_sent = true;
    for (int attempt = 0; attempt < probes_after_kill; ++attempt) {
        if (probe(process_group, leader) == GroupProbe::Gone)
            return outcome;
        std::this_thread::sleep_for(probe_interval);
    }

    outcome.final_probe = probe(process_group, leader);
    if (outcome.confirmed())
        return outcome;
    log_target.warn("could not confirm that process group {} stopped (last probe: {})",
                    process_group, to_string(outcome.final_probe));
    gate.set_blocked();
    return outcome;
}

} // namespace platform
