#pragma once
// The update flow as the shell runs it: native message dialogs over window "main", the
// updater's settings from its plugin, and the restart through the shell's exit work.

#include "shell/shell.h"
#include "update/update_safety.h"

namespace update {

// The menu item "Check for Updates…": starts the update flow as a detached task on the
// runtime, unless a flow already runs (then nothing happens: no dialog, no log line).
void check_for_updates(shell::App& app, UpdateGate& gate);

} // namespace update
