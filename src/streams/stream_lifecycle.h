#pragma once
// The bookkeeping that keeps streamed commands safe while their page can be replaced, the page
// can cancel them and the application can exit: which commands run for which page generation,
// how a command is asked to stop and by whom, how its owner reports that it really stopped, and
// the fence that one unconfirmed stop puts around the whole session. Once fenced, no stream
// command starts again until the program is restarted, and the update gate is blocked so that
// no update is installed while a stray process may still run.
//
// Lock order: the lifecycle lock is released before the update gate's lock is taken; a stop
// channel's own lock is a leaf taken under the lifecycle lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/keeper.h"
#include "base/result.h"
#include "base/spawn.h"
#include "base/watch.h"
#include "update/update_safety.h"

namespace streams {

// Who asked a command to stop. The first source sent to a command is kept.
enum class StopRequestSource : std::uint8_t { cancel_ipc, document_invalidation, application_exit };
std::string_view to_string(StopRequestSource source);

enum class FenceOrigin : std::uint8_t {
    owner_timeout,
    owner_process_error,
    owner_stop_requested,
    owner_delivery_failed,
    owner_outcome_missing,
    cancel_wait_timeout,
};
std::string_view to_string(FenceOrigin origin);

enum class CleanupFailure : std::uint8_t {
    tree_unconfirmed,
    leader_wait_timed_out,
    leader_wait_failed,
    tree_and_leader_wait_timed_out,
    tree_and_leader_wait_failed,
};
std::string_view to_string(CleanupFailure failure);

// Where a command's owner was when a cancel gave up waiting for it.
enum class OwnerPhase : std::uint8_t {
    owner_pending,
    owner_streaming,
    stop_cleanup_tree_and_leader_pending,
    stop_cleanup_tree_pending,
    stop_cleanup_leader_pending,
    owner_cleanup,
    terminal_delivery,
    released,
};
std::string_view to_string(OwnerPhase phase);

// The owner phase byte that the owner task writes as it goes.
namespace phase_byte {
inline constexpr std::uint8_t registered = 0;
inline constexpr std::uint8_t streaming = 1;
inline constexpr std::uint8_t cleanup = 2;
inline constexpr std::uint8_t final_record = 3;
// After a stop request: this flag plus the two pending bits below (so the sequence starts at 11).
inline constexpr std::uint8_t stop_sequence = 8;
inline constexpr std::uint8_t tree_pending = 1;
inline constexpr std::uint8_t leader_pending = 2;
} // namespace phase_byte

OwnerPhase owner_phase_from_byte(std::uint8_t value);

using SharedOwnerPhase = std::shared_ptr<std::atomic<std::uint8_t>>;

// The record of a stop that could not be confirmed.
struct StreamFence {
    FenceOrigin origin = FenceOrigin::owner_outcome_missing;
    // Only for owner_timeout and owner_stop_requested.
    std::optional<CleanupFailure> cleanup_failure;
    // Only (and always) for cancel_wait_timeout.
    std::optional<OwnerPhase> cancel_wait_owner_phase;

    bool operator==(const StreamFence&) const = default;
};

inline constexpr std::string_view fence_text =
    "Zozivud could not confirm an earlier command stopped. New commands are blocked for this "
    "session. Close and reopen Zozivud before running more commands.";
inline constexpr std::string_view page_replaced_text =
    "Zozivud page was replaced before this command started";
inline constexpr std::string_view previous_page_stopping_text =
    "Zozivud is still stopping commands from a previous page. Retry shortly.";
inline constexpr std::string_view already_running_text = "Command is already running";

// How long a new command waits for an older page's commands to stop.
inline constexpr std::chrono::milliseconds registration_wait_limit{10'000};
// How long cancel_stream_command waits for the command to confirm its stop.
inline constexpr std::chrono::milliseconds cancel_wait_limit{15'000};

// A command's completion: empty while it runs, true once it stopped cleanly, false once it ended
// with a fence. A receiver whose sender went away while still empty counts as unclean.
using CompletionReceiver = base::WatchReceiver<std::optional<bool>>;
using CompletionSender = base::WatchSender<std::optional<bool>>;

namespace detail {
struct StopState;
}

// The owner's side of a command's stop channel. Besides the value, it offers a descriptor that
// becomes readable once a stop was requested, so an owner loop's poll wakes at once.
class StopReceiver {
public:
    // The stop source, once one was sent.
    std::optional<StopRequestSource> current() const;
    // Readable once a stop was requested (stays readable).
    int wake_descriptor() const;
    // Waits until a stop was requested or `deadline` passed (then nullopt). If the sender goes
    // away without a request, this waits until the deadline.
    std::optional<StopRequestSource>
    wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    friend class StopSender;
    explicit StopReceiver(std::shared_ptr<detail::StopState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::StopState> m_state;
};

class StopSender {
public:
    // A stop channel with no request yet; fails only when the wake descriptor cannot be made.
    static base::Result<std::pair<StopSender, StopReceiver>> create();

    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&&) noexcept = default;
    ~StopSender();

    // Keeps the first source ever sent; every send wakes the watchers.
    void send(StopRequestSource source) const;

private:
    explicit StopSender(std::shared_ptr<detail::StopState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::StopState> m_state;
};

class StreamLifecycle;

// Owned by a registered command's task. Its release (when the task ends or is dropped) removes
// the command's entry, records the command's fence if it had one, blocks updates on a fence and
// publishes the completion. Until the task reports an outcome, the outcome is "owner outcome
// missing", so a task dropped half-way still counts as an unconfirmed stop.
class Completion {
public:
    Completion(Completion&& other) noexcept;
    Completion& operator=(Completion&&) = delete;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() { release(); }

    // The command's outcome: nullopt when it stopped cleanly, else its fence.
    void set_outcome(std::optional<StreamFence> fence) { m_outcome = std::move(fence); }
    const std::optional<StreamFence>& outcome() const { return m_outcome; }
    const std::string& command_id() const { return m_command_id; }
    std::uint64_t registration_id() const { return m_registration_id; }
    StreamLifecycle& lifecycle() const { return *m_lifecycle; }
    // Releases now; later calls (and the destructor) do nothing.
    void release();

private:
    friend class StreamLifecycle;
    Completion(std::shared_ptr<StreamLifecycle> lifecycle, std::string command_id,
               CompletionSender sender, std::uint64_t registration_id);

    std::shared_ptr<StreamLifecycle> m_lifecycle;
    std::string m_command_id;
    std::optional<CompletionSender> m_sender;
    std::uint64_t m_registration_id;
    std::optional<StreamFence> m_outcome;
};

// What a registered command's owner receives.
struct Registration {
    Completion completion;
    StopReceiver stop;
    SharedOwnerPhase owner_phase;
};

// Starts a registered command's child; the start is given up once `give_up` answers true.
using StartChild = std::function<base::Result<void>(const base::process::StartCancelled& give_up)>;

// A registered command that did not start: a cancel or a stop came first, or its time-out passed
// before its start completed.
enum class NotStarted : std::uint8_t { cancelled, timed_out };

// The registration's own limits.
struct RegistrationLimits {
    // How long a new command waits, in all, for an older page's commands to stop.
    std::chrono::milliseconds wait_limit = registration_wait_limit;
    // Where the command's time-out ends (counted from its call): a start still waiting then is
    // given up, and a command registered after it is not started at all.
    std::chrono::steady_clock::time_point timeout_deadline =
        std::chrono::steady_clock::time_point::max();
};

// A registered command's owner side, or why it did not start.
using Registered = std::variant<Registration, NotStarted>;

// The registration step of a stream command: under the lifecycle lock, refuses a command that
// was cancelled before it started (the result is then NotStarted::cancelled: the caller reports
// exit code 130 and starts nothing), a command whose page was replaced, every command once the
// session is fenced, and a command id that is running; it waits (outside the lock, up to
// `limits.wait_limit` in all) for an older page's commands to stop; then registers the command, so
// that a page change either happens before the generation check or finds the new entry, and only
// then, outside the lock, calls `start_child`: a start that stalls holds up no other command,
// page change or exit. A stop requested during the start gives it up (NotStarted::cancelled, as a
// command cancelled before it started), and so does the time-out's end (NotStarted::timed_out).
// Any other error of `start_child` is the result; a start that failed leaves nothing running, and
// one that could not be given up in time fences the session as an unconfirmed stop does.
base::Result<Registered> register_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                                          std::uint64_t page_generation,
                                          const std::string& command_id,
                                          const StartChild& start_child,
                                          const RegistrationLimits& limits = {});

// Command ids are at most this many bytes: a longer one can never name a command, so a cancel
// of it is not remembered, and what a page can make the program keep stays bounded.
inline constexpr std::size_t max_command_id_length = 256;

// Page command `cancel_stream_command`: the id can never start a command again in this run; a
// running command is asked to stop and waited for up to `wait_limit`. True when it was not
// running or stopped cleanly; false when it ended with a fence or did not confirm its stop in
// time (which fences the session and blocks updates).
bool cancel_stream_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                           const std::string& command_id,
                           std::chrono::milliseconds wait_limit = cancel_wait_limit);

// Shared by every command and kept for the whole program.
class StreamLifecycle {
public:
    static std::shared_ptr<StreamLifecycle> create(update::UpdateGate& gate);
    StreamLifecycle(const StreamLifecycle&) = delete;
    StreamLifecycle& operator=(const StreamLifecycle&) = delete;

    update::UpdateGate& gate() const { return m_gate; }

    std::uint64_t page_generation() const;
    // The first fence of this run, if any.
    std::optional<StreamFence> fence() const;
    bool is_running(const std::string& command_id) const;

    // Starts a new page generation and asks every running command (all belong to older
    // generations now) to stop with `source`. Does not wait; returns the new generation and one
    // completion receiver per command asked.
    std::pair<std::uint64_t, std::vector<CompletionReceiver>>
    invalidate_requested_by(StopRequestSource source);

private:
    friend class Completion;
    friend base::Result<Registered> register_command(const std::shared_ptr<StreamLifecycle>&,
                                                     std::uint64_t, const std::string&,
                                                     const StartChild&, const RegistrationLimits&);
    friend bool cancel_stream_command(const std::shared_ptr<StreamLifecycle>&, const std::string&,
                                      std::chrono::milliseconds);

    explicit StreamLifecycle(update::UpdateGate& gate) : m_gate(gate) {}
    static Completion make_completion(std::shared_ptr<StreamLifecycle> lifecycle,
                                      std::string command_id, CompletionSender sender,
                                      std::uint64_t registration_id) {
        return Completion(std::move(lifecycle), std::move(command_id), std::move(sender),
                          registration_id);
    }

    struct Running {
        StopSender stop_request;
        CompletionReceiver completion;
        SharedOwnerPhase owner_phase;
        std::uint64_t registration_id;
        std::uint64_t generation;
    };

    update::UpdateGate& m_gate;
    mutable std::mutex m_mutex; // the lifecycle lock, over the fields below
    std::optional<StreamFence> m_fence;
    std::map<std::string, Running, std::less<>> m_running;
    std::set<std::string, std::less<>> m_pending_cancels;
    std::uint64_t m_page_generation = 0;
    std::uint64_t m_next_registration = 0;
};

// Waits for every receiver in turn: true when all reached true; false when any reached false or
// lost its sender while empty; nullopt when `deadline` passed first.
std::optional<bool> resolved(const std::vector<CompletionReceiver>& receivers,
                             std::chrono::steady_clock::time_point deadline);

} // namespace streams
