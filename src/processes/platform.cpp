/*
 * Finds the user's shell, builds commands for it, and stops process groups and sessions. The shell
 * found on first use is kept in a static, which get_shell_config copies into each config it
 * returns. Both stop functions leave signalling and waiting to base::process and add the same
 * ending: an unconfirmed outcome is logged and blocks the update gate before it is returned.
 */
#include "processes/platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

#include "base/log.h"
#include "base/os_error.h"
#include "base/unicode_text.h"

namespace platform {
namespace {

const base::log::Target log_target("platform");

constexpr const char* fallback_shells[] = {"/bin/sh", "/bin/bash", "/usr/bin/sh", "/usr/bin/bash"};

std::string resolve_from_environment() {
    const char* value = std::getenv("SHELL");
    std::optional<std::string> shell_variable;
    // A std::string must not be built from a null pointer, so an unset SHELL stays nullopt.
    if (value)
        shell_variable = value;
    std::string shell = resolve_user_shell(shell_variable, is_executable_regular_file);
    log_target.debug("user shell: {}", shell);
    return shell;
}

} // namespace

bool is_executable_regular_file(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    // One bit of the three is enough: mode 0644 fails, 0744 and 0001 pass.
    return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

std::string resolve_user_shell(const std::optional<std::string>& shell_variable,
                               const std::function<bool(const std::string&)>& usable) {
    // The order of the tests matters: the value is read only when present, and `usable` sees it
    // only once it is valid UTF-8.
    if (shell_variable && base::is_valid_utf8(*shell_variable) && usable(*shell_variable))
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
    // The text stays one argument, so its quotes and spaces reach the shell unsplit.
    command.arguments = {config.command_flag, command_text};
    command.group = base::process::ProcessGroup::NewSession;
    return command;
}

TreeStopOutcome cancel_process_tree_observed(pid_t process_group, base::process::Child* leader,
                                             update_safety::UpdateGate& gate) {
    // The schedule: SIGKILL after about 500 ms, and the last probe about a second later.
    const TreeStopOutcome outcome = base::process::stop_process_group(process_group, leader);
    if (outcome.confirmed())
        return outcome;
    log_target.warn("could not confirm that process group {} stopped (last probe: {})",
                    process_group, to_string(outcome.final_probe));
    // The gate is set before returning, so a caller that ignores the outcome still leaves updates
    // blocked.
    gate.set_blocked();
    return outcome;
}

base::process::SessionStopOutcome end_session(pid_t session, update_safety::UpdateGate& gate) {
    const auto outcome = base::process::stop_session(session);
    if (outcome.confirmed())
        return outcome;
    log_target.warn("could not confirm that session {} ended ({} processes remain)", session,
                    outcome.remaining);
    gate.set_blocked();
    return outcome;
}

} // namespace platform
