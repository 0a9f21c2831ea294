#pragma once
// The user's shell, and a shell command that starts in a session of its own: what stream
// commands and terminal sessions run.

#include <functional>
#include <optional>
#include <string>

#include "base/spawn.h"

namespace processes {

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

} // namespace processes
