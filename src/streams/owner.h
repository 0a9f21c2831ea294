#pragma once
// The owner of one registered stream command: it streams the child's output to the page as
// StreamEvent records, feeds its input, and races that against the time-out and stop requests
// (a stop request always wins), then stops the process group when it must and reports how the
// command ended. Everything runs on the one thread of the command's task; the owner loop polls
// the output pipes, the input pipe, the stop channel's wake descriptor and the child's pidfd with
// a timeout to the next deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/keeper.h"
#include "base/result.h"
#include "base/spawn.h"
#include "streams/stream_lifecycle.h"

namespace streams {

// Where a command's records go: the page channel `onEvent`, or an in-process sink in tests.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Hands one record (compact JSON text) over; fails once the page is gone.
    virtual base::Result<void> send(std::string json_text) = 0;
    // Bytes handed over and not yet taken by the page.
    virtual std::size_t undelivered_bytes() const = 0;
};

// StreamEvent records, compact JSON with "type" first.
std::string output_record(std::string_view type, std::string_view text);
std::string exit_record(int exit_code);
std::string error_record(std::string_view message);
// The error record of a command whose time-out of `timeout_ms` ended it.
std::string timed_out_record(std::uint64_t timeout_ms);

inline constexpr std::string_view unconfirmed_stop_text =
    "Zozivud could not confirm the command stopped";

// A started command with the parent's ends of its pipes (non-blocking).
struct OwnedChild {
    base::process::Child child;
    base::process::OwnedFd standard_input;
    base::process::OwnedFd standard_output;
    base::process::OwnedFd standard_error;
};

// Starts `command`; the error is "Failed to spawn: {}" with the system's text. The start is given
// up once `cancelled` answers true (an error of kind refused).
base::Result<OwnedChild> spawn_owned(const base::process::Command& command,
                                     const base::process::StartCancelled& cancelled = {});

// How long a stop sequence waits: the leader's grace period after SIGTERM, and the wait for the
// leader's exit status.
inline constexpr std::chrono::milliseconds graceful_exit_wait{2'000};
inline constexpr std::chrono::milliseconds leader_wait{5'000};

enum class LeaderOutcome { exited, wait_timed_out, wait_failed };

struct GracefulKillResult {
    // The process group was confirmed gone, or the leader had been reaped before the kill.
    bool tree_confirmed = false;
    LeaderOutcome leader = LeaderOutcome::exited;
    bool clean() const { return tree_confirmed && leader == LeaderOutcome::exited; }
};

// SIGTERM to the group, up to 2 s for the leader, then SIGKILL to the group and the leader, and
// the group confirmed gone; the leader's status is waited for at most 5 s from the SIGKILL (or
// from the end of the group stop when no SIGKILL was needed). `gate` is blocked when the group
// cannot be confirmed gone.
GracefulKillResult graceful_kill_owned(base::process::Child& child, update::UpdateGate& gate);

struct TerminateResult {
    std::optional<StreamFence> fence; // origin owner_stop_requested, with its cleanup failure
    std::optional<base::process::ExitStatus> status;
};

// Stops the group and waits up to 5 s for the leader, both started together. With
// `owner_phase`, the stop sequence is tracked in it: 11 at the start, bit 0 cleared when the
// group stop ended, bit 1 when the leader wait ended.
TerminateResult terminate_owned(base::process::Child& child, const SharedOwnerPhase* owner_phase,
                                update::UpdateGate& gate);

// A command whose records pile up faster than the page takes them stops being read (its pipes
// fill and the child waits) until the page caught up, so memory stays bounded and no byte is
// dropped.
inline constexpr std::size_t default_undelivered_limit = 8u << 20;

struct RunSettings {
    // The time-out in milliseconds, as the page gave it, and where it ends: it covers the start,
    // the streaming and the wait for the exit status.
    std::uint64_t timeout_ms = 30'000;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::size_t undelivered_limit = default_undelivered_limit;
};

// The owner task of a registered command. It has no error result: every outcome is told by
// records, and the outcome fence (none when the command ended cleanly) is written into
// `registration.completion`.
void run(OwnedChild& child, std::optional<std::string> input, Registration& registration,
         StreamSink& sink, const RunSettings& settings);

// now + `milliseconds`, saturating at the clock's far end instead of wrapping around.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t milliseconds);

} // namespace streams
