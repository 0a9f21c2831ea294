#pragma once
// The keeper: a small process of ours that starts commands, terminal programs and helpers for us
// and is the child subreaper of everything they leave behind, with no other children.
//
// - It reaps every orphan of its subtree as soon as it exits, so none is left a zombie and a
//   stopped group is gone as soon as its members died, whatever the system's init does. This
//   process thus reaps nothing but its own children by pid, and never takes a status that the web
//   engine or GLib waits for.
// - A program it started stays a zombie there until its owner here has collected the status the
//   keeper told, so its pid and group id keep naming it as long as a direct child's would.
// - Starts run side by side: a start that stalls in the kernel (a working folder on a mount that
//   does not answer) delays only itself, and can be given up, which kills it.
// - When this process ends, however it ends, the keeper kills everything in its subtree, whatever
//   group or session it moved to, and then ends too.
// - It runs under a guardian: a subreaper whose only child is the keeper, and which holds no
//   socket and runs no command. When the keeper ends, however it ends (a command's
//   `kill -9 $PPID`, the OOM killer, a crash), everything it held comes to the guardian, which
//   kills and reaps each one as their parent, never by a number that may be a stranger's, and
//   then exits. This process only waits for the guardian: it signals nothing of a dead keeper's.
// - A start's child dies with its keeper: no start that the keeper can no longer answer for ever
//   runs its command.
// - It is a small executable of its own (keeper/), found next to the program's executable and
//   opened once at start-up: every keeper and its guardian, also those started anew after a
//   keeper died, run from that file, even once it was replaced or removed on disk. The keeper
//   greets first, so the program knows that what it started is its keeper.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/spawn.h"

namespace base::process {

// Where the program's keeper is: next to the program's own executable.
Result<std::string> keeper_beside_program();

// Opens the keeper's executable `file`, starts the keeper from it and waits, at most a few
// seconds in all, for its whole greeting; later keepers start from the same file. What does not
// greet in time, or at all, is killed with its process group and collected, and the error says
// why. Refused while a keeper runs. Until a keeper first greets, starts go on directly, and a
// later start tries the file again in the background (not more often than every few seconds,
// less often after each failure), unless it greeted as something other than this program's
// keeper. Once one greeted, a file that fails so later is tried again in the same way.
Result<void> start_keeper(const std::string& file);

// Ends the keeper (which first ends everything it started) and collects its guardian, waiting at
// most a few seconds: for a restart in this process's place, which must leave no keeper behind.
// Later starts under the keeper start a new one.
void stop_keeper();

// The keeper's process id while one runs, for diagnostics and tests.
std::optional<pid_t> keeper_pid();

// Asked while a start waits for the keeper; true gives the start up.
using StartCancelled = std::function<bool()>;

// Starts `command` under the keeper, like spawn: the Child's status comes from the keeper, its
// pidfd() turns readable once that status is known, and send_signal reaches it through its own
// pidfd. The child gets what a direct child of this process would: our environment (or the
// command's), working folder, umask, resource limits, nice value, CPUs and OOM score adjustment
// as they are now. `cancelled` is asked before anything is sent to the keeper and every few
// milliseconds while the start waits (for a keeper that died to be replaced, or for the start
// to complete); once it answers true nothing more is started, a start under way is killed, and
// the result is an error of kind refused ("the start was cancelled"). A keeper that died is
// replaced first; while none can be, the start fails. A start that the keeper had not read when
// it died goes to its replacement; one that it had read fails ("the process keeper is gone"),
// as it may have run. While too many earlier starts were given
// up but cannot end (protocol::stuck_start_limit), it is refused (kind refused) without
// starting. While no keeper ever greeted it is started directly.
Result<SpawnedChild> spawn_kept(const Command& command, const StartCancelled& cancelled = {});

} // namespace base::process
