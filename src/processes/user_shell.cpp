/*
 * Chooses the shell and wraps command text for it. resolve_from_environment feeds SHELL and the
 * file check into resolve_user_shell, which takes both as parameters and so touches neither the
 * environment nor the disk itself. get_shell_config keeps the first result, and build_command
 * combines it with the text to run.
 */
#include "processes/user_shell.h"

#include <cstdlib>

#include <sys/stat.h>

#include "base/log.h"
#include "base/unicode_text.h"

namespace processes {
namespace {

const base::log::Target log_target("platform");

constexpr const char* fallback_shells[] = {"/bin/sh", "/bin/bash", "/usr/bin/sh", "/usr/bin/bash"};

std::string resolve_from_environment() {
    const char* value = std::getenv("SHELL");
    std::optional<std::string> shell_variable;
    if (value)
        shell_variable = value;
    std::string shell = resolve_user_shell(shell_variable, is_executable_regular_file);
    log_target.debug("user shell: {}", shell);
    return shell;
}

} // namespace

bool is_executable_regular_file(const std::string& path) {
    struct stat status;
    // stat also fails for an empty path or a dangling link, so both count as unusable.
    if (::stat(path.c_str(), &status) != 0)
        return false;
    return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

std::string resolve_user_shell(const std::optional<std::string>& shell_variable,
                               const std::function<bool(const std::string&)>& usable) {
    if (shell_variable && base::is_valid_utf8(*shell_variable) && usable(*shell_variable))
        return *shell_variable;
    // The array order is the preference: /bin/bash is tried only after /bin/sh was refused.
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
    // The flag must come directly before the text, since the shell takes the argument after its
    // options as the command.
    command.arguments = {config.command_flag, command_text};
    command.group = base::process::ProcessGroup::NewSession;
    return command;
}

} // namespace processes
