/*
 * Keeps the table of running stream commands, asks them to stop and remembers when a stop could
 * not be confirmed. register_command enters a command in m_running and starts its child; the
 * Completion it hands out later removes that entry and publishes whether the end was clean. Page
 * changes and cancels send a stop through the entry, and `resolved` waits on the completion
 * channels. The first unconfirmed stop stays in m_fence, which refuses later registrations, and
 * each one blocks the update gate. m_mutex guards this shared state and must be free during a
 * start or a wait.
 */
#include "streams/stream_lifecycle.h"

#include <cerrno>

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log.h"
#include "base/os_error.h"

namespace streams {

namespace {
const base::log::Target log_target("stream_lifecycle");
} // namespace

// The switch has no default label, so a compiler can warn about an enumerator without a case. The
// return after it answers for a value that no case names; the other to_string functions work the
// same way.
std::string_view to_string(StopRequestSource source) {
    switch (source) {
    case StopRequestSource::cancel_ipc:
        return "cancel_ipc";
    case StopRequestSource::document_invalidation:
        return "document_invalidation";
    case StopRequestSource::application_exit:
        return "application_exit";
    }
    return "cancel_ipc";
}

std::string_view to_string(FenceOrigin origin) {
    switch (origin) {
    case FenceOrigin::owner_timeout:
        return "owner_timeout";
    case FenceOrigin::owner_process_error:
        return "owner_process_error";
    case FenceOrigin::owner_stop_requested:
        return "owner_stop_requested";
    case FenceOrigin::owner_delivery_failed:
        return "owner_delivery_failed";
    case FenceOrigin::owner_outcome_missing:
        return "owner_outcome_missing";
    case FenceOrigin::cancel_wait_timeout:
        return "cancel_wait_timeout";
    }
    return "owner_outcome_missing";
}

std::string_view to_string(CleanupFailure failure) {
    switch (failure) {
    case CleanupFailure::tree_unconfirmed:
        return "tree_unconfirmed";
    case CleanupFailure::leader_wait_timed_out:
        return "leader_wait_timed_out";
    case CleanupFailure::leader_wait_failed:
        return "leader_wait_failed";
    case CleanupFailure::tree_and_leader_wait_timed_out:
        return "tree_and_leader_wait_timed_out";
    case CleanupFailure::tree_and_leader_wait_failed:
        return "tree_and_leader_wait_failed";
    }
    return "tree_unconfirmed";
}

std::string_view to_string(OwnerPhase phase) {
    switch (phase) {
    case OwnerPhase::owner_pending:
        return "owner_pending";
    case OwnerPhase::owner_streaming:
        return "owner_streaming";
    case OwnerPhase::stop_cleanup_tree_and_leader_pending:
        return "stop_cleanup_tree_and_leader_pending";
    case OwnerPhase::stop_cleanup_tree_pending:
        return "stop_cleanup_tree_pending";
    case OwnerPhase::stop_cleanup_leader_pending:
        return "stop_cleanup_leader_pending";
    case OwnerPhase::owner_cleanup:
        return "owner_cleanup";
    case OwnerPhase::terminal_delivery:
        return "terminal_delivery";
    case OwnerPhase::released:
        return "released";
    }
    return "released";
}

// While the stop_sequence bit is set, the byte is a set of bits: the pending bits tell what is
// still awaited, and with neither left the phase is terminal_delivery. For example, stop_sequence
// with tree_pending alone gives stop_cleanup_tree_pending. Without that bit the byte is compared
// as a whole, so the bit has to be tested first. The result is never `released`, which
// cancel_stream_command supplies itself when the entry is gone.
OwnerPhase owner_phase_from_byte(std::uint8_t value) {
    if (value & phase_byte::stop_sequence) {
        const bool tree = value & phase_byte::tree_pending;
        const bool leader = value & phase_byte::leader_pending;
        if (tree && leader)
            return OwnerPhase::stop_cleanup_tree_and_leader_pending;
        if (tree)
            return OwnerPhase::stop_cleanup_tree_pending;
        if (leader)
            return OwnerPhase::stop_cleanup_leader_pending;
        return OwnerPhase::terminal_delivery;
    }
    switch (value) {
    case phase_byte::registered:
        return OwnerPhase::owner_pending;
    case phase_byte::streaming:
        return OwnerPhase::owner_streaming;
    case phase_byte::cleanup:
        return OwnerPhase::owner_cleanup;
    default:
        return OwnerPhase::terminal_delivery;
    }
}

// ---------------------------------------------------------------------------------------------
// Stop channel

namespace detail {
// Shared by both ends of the stop channel, so the descriptor stays open while either end lives.
// The same request is told in two ways: `changed` wakes a thread in wait_until, and `wake` a
// thread that polls descriptors. `value` is guarded by the mutex and, once set, is not replaced.
struct StopState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<StopRequestSource> value;
    base::process::OwnedFd wake;
};
} // namespace detail

base::Result<std::pair<StopSender, StopReceiver>> StopSender::create() {
    // The counter starts at 0, so the descriptor is not readable before the first send.
    // Non-blocking keeps a sender from hanging in write, and close-on-exec keeps the descriptor
    // out of programs that are executed later.
    const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0)
        return base::last_os_error();
    auto state = std::make_shared<detail::StopState>();
    state->wake.reset(descriptor);
    return std::pair<StopSender, StopReceiver>(StopSender(state), StopReceiver(state));
}

StopSender::~StopSender() = default;

// The first source wins: after cancel_ipc, a later application_exit wakes the owner again but the
// value still reads cancel_ipc. The value is stored before either wake-up, so whoever is woken
// finds it.
void StopSender::send(StopRequestSource source) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->value)
            m_state->value = source;
    }
    m_state->changed.notify_all();
    const std::uint64_t one = 1;
    // The counter cannot realistically overflow; a failed write only delays the owner until its
    // next wake-up, where the value is looked at first anyway.
    while (::write(m_state->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::optional<StopRequestSource> StopReceiver::current() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
}

// The descriptor remains owned by the shared state: callers may poll it but must not close it.
int StopReceiver::wake_descriptor() const {
    return m_state->wake.get();
}

// Returns at once when a stop was already requested, and nothing when the deadline passes first.
// The predicate absorbs spurious wake-ups.
std::optional<StopRequestSource>
StopReceiver::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait_until(lock, deadline, [&] { return m_state->value.has_value(); });
    return m_state->value;
}

// ---------------------------------------------------------------------------------------------
// Completion

Completion::Completion(std::shared_ptr<StreamLifecycle> lifecycle, std::string command_id,
                       CompletionSender sender, std::uint64_t registration_id)
    : m_lifecycle(std::move(lifecycle)), m_command_id(std::move(command_id)),
      m_sender(std::move(sender)), m_registration_id(registration_id),
      m_outcome(StreamFence{FenceOrigin::owner_outcome_missing, std::nullopt, std::nullopt}) {}

// A plain move would leave the other optional engaged with a moved-from sender. The exchange
// empties it, so release() on the moved-from object returns before it touches its null lifecycle.
Completion::Completion(Completion&& other) noexcept
    : m_lifecycle(std::move(other.m_lifecycle)), m_command_id(std::move(other.m_command_id)),
      m_sender(std::exchange(other.m_sender, std::nullopt)),
      m_registration_id(other.m_registration_id), m_outcome(std::move(other.m_outcome)) {}

// Ends the registration once; a second call finds no sender and does nothing. The order matters:
// the entry is removed, the fence recorded and the gate blocked before the result is published, so
// a waiter that sees the result also sees these effects.
void Completion::release() {
    if (!m_sender)
        return;
    CompletionSender sender = std::move(*m_sender);
    m_sender.reset();
    // An empty outcome means a clean stop. The constructor presets owner_outcome_missing, so a
    // release without set_outcome counts as unconfirmed.
    const bool fenced = m_outcome.has_value();
    {
        std::lock_guard lock(m_lifecycle->m_mutex);
        auto entry = m_lifecycle->m_running.find(m_command_id);
        // An entry of a newer registration under the same id belongs to another command.
        if (entry != m_lifecycle->m_running.end() &&
            entry->second.registration_id == m_registration_id)
            m_lifecycle->m_running.erase(entry);
        // Only the first fence is kept, since it describes what originally went wrong.
        if (fenced && !m_lifecycle->m_fence)
            m_lifecycle->m_fence = m_outcome;
    }
    if (fenced) {
        log_target.warn("streamed command {} ended without a confirmed stop ({})", m_command_id,
                        to_string(m_outcome->origin));
        // Every unconfirmed stop blocks updates, also when an earlier fence is recorded already.
        m_lifecycle->gate().set_blocked();
    }
    sender.send(!fenced);
    // `sender` closes the completion channel as it goes out of scope.
}

// ---------------------------------------------------------------------------------------------
// StreamLifecycle

std::shared_ptr<StreamLifecycle> StreamLifecycle::create(update::UpdateGate& gate) {
    return std::shared_ptr<StreamLifecycle>(new StreamLifecycle(gate));
}

std::uint64_t StreamLifecycle::page_generation() const {
    std::lock_guard lock(m_mutex);
    return m_page_generation;
}

std::optional<StreamFence> StreamLifecycle::fence() const {
    std::lock_guard lock(m_mutex);
    return m_fence;
}

bool StreamLifecycle::is_running(const std::string& command_id) const {
    std::lock_guard lock(m_mutex);
    return m_running.contains(command_id);
}

// Raising the generation and collecting the older commands happen under one lock, so no
// registration can slip in between. With generation 4 raised to 5, an entry of generation 4 gets
// the stop. The caller waits on the returned receivers after the lock is gone: release() needs the
// same mutex, so a wait in here would block the very commands it waits for.
std::pair<std::uint64_t, std::vector<CompletionReceiver>>
StreamLifecycle::invalidate_requested_by(StopRequestSource source) {
    std::lock_guard lock(m_mutex);
    ++m_page_generation;
    std::vector<CompletionReceiver> receivers;
    for (auto& [command_id, running] : m_running) {
        if (running.generation < m_page_generation) {
            running.stop_request.send(source);
            receivers.push_back(running.completion);
        }
    }
    return {m_page_generation, std::move(receivers)};
}

// Gives true when every command ended cleanly, false when at least one did not, and nothing when
// the deadline passed with one still open. An empty list gives true. An unclean end does not cut
// the loop short, so a false followed by a time-out still gives nothing. Results already published
// count even after the deadline, because the clock is looked at only when a value is missing.
std::optional<bool> resolved(const std::vector<CompletionReceiver>& receivers,
                             std::chrono::steady_clock::time_point deadline) {
    bool all_clean = true;
    for (const auto& receiver : receivers) {
        for (;;) {
            // The version is taken before the value is read, so a change between that read and the
            // wait below is not slept through.
            const auto seen = receiver.version();
            // The sender publishes the value before it closes, so a value read after seeing the
            // channel closed is final.
            const bool closed = receiver.sender_closed();
            const auto value = receiver.get();
            if (value) {
                all_clean = all_clean && *value;
                break;
            }
            if (closed) {
                // The channel closed without a result, so a clean stop cannot be assumed.
                all_clean = false;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            receiver.wait_change(seen, deadline);
        }
    }
    return all_clean;
}

// Checks that the command may start, enters it in the table, then starts the child. A cancel or
// time-out that ended the start comes back as a NotStarted value, other refusals and failures as
// an error. The entry exists before the child does, so a stop can reach a command that is still
// starting.
base::Result<Registered> register_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                                          std::uint64_t page_generation,
                                          const std::string& command_id,
                                          const StartChild& start_child,
                                          const RegistrationLimits& limits) {
    using Clock = std::chrono::steady_clock;
    // One deadline for every retry.
    const auto deadline = Clock::now() + limits.wait_limit;
    // Held from the checks to the new entry, except during a wait, so that nothing can change
    // between the last check and the registration.
    std::unique_lock lock(lifecycle->m_mutex);
    for (;;) {
        // A pending cancel wins over everything else: the page already gave up on this id.
        if (lifecycle->m_pending_cancels.contains(command_id))
            return Registered(NotStarted::cancelled);
        if (page_generation != lifecycle->m_page_generation)
            return base::fail(base::ErrorKind::refused, std::string(page_replaced_text));
        if (lifecycle->m_fence)
            return base::fail(base::ErrorKind::stop_unconfirmed, std::string(fence_text));

        // Commands of earlier pages must end first: for generation 5, an entry of 4 is waited for
        // and an entry of 5 is not.
        std::vector<CompletionReceiver> older;
        for (const auto& [id, running] : lifecycle->m_running)
            if (running.generation < page_generation)
                older.push_back(running.completion);
        if (older.empty())
            break;
        // The older commands need this mutex to remove their entries. As the state may change
        // meanwhile, the loop starts again with all checks, the pending cancel included.
        lock.unlock();
        const auto stopped = resolved(older, deadline);
        if (!stopped)
            return base::fail(base::ErrorKind::timed_out, std::string(previous_page_stopping_text));
        if (!*stopped)
            return base::fail(base::ErrorKind::stop_unconfirmed, std::string(fence_text));
        lock.lock();
    }

    // Older entries are gone by now, so a match here is a command of the same page.
    if (lifecycle->m_running.contains(command_id))
        return base::fail(base::ErrorKind::refused, std::string(already_running_text));

    // Created before the table is touched, so a failure here leaves no entry behind.
    auto stop_channel = StopSender::create();
    if (!stop_channel)
        return base::fail("Failed to spawn: " + stop_channel.error());
    // Tells apart two registrations under one command id; release() removes only the entry with
    // its own number.
    const std::uint64_t registration_id = ++lifecycle->m_next_registration;
    auto [completion_sender, completion_receiver] =
        base::watch_channel<std::optional<bool>>(std::nullopt);
    auto owner_phase = std::make_shared<std::atomic<std::uint8_t>>(phase_byte::registered);
    auto [stop_sender, stop_receiver] = std::move(*stop_channel);
    // The entry keeps the stop sender and the completion receiver, the Registration below the
    // opposite ends. Both share the phase byte, which is atomic because a cancel reads it while
    // the owner may be changing it.
    lifecycle->m_running.emplace(
        command_id,
        StreamLifecycle::Running{std::move(stop_sender), completion_receiver, owner_phase,
                                 registration_id, lifecycle->m_page_generation});
    Registration registration{StreamLifecycle::make_completion(lifecycle, command_id,
                                                               std::move(completion_sender),
                                                               registration_id),
                              std::move(stop_receiver), std::move(owner_phase)};
    lock.unlock();

    // Why the start was given up, once it was: a stop wins over the time-out.
    std::optional<NotStarted> given_up;
    // Asked once before the start and then by start_child as it sees fit. The reason is never
    // cleared, so it is still known after the start has returned.
    const auto give_up = [&] {
        if (registration.stop.current())
            given_up = NotStarted::cancelled;
        else if (Clock::now() >= limits.timeout_deadline)
            given_up = NotStarted::timed_out;
        return given_up.has_value();
    };
    // Outside the lock: the main thread's page changes and the exit work never wait for a start.
    // A command whose time went by while it waited for an older page's commands starts nothing.
    auto started =
        give_up()
            ? base::Result<void>(base::fail(base::ErrorKind::refused, "the start was given up"))
            : start_child(give_up);
    // A start that succeeded counts even if a stop arrived meanwhile: the stop channel keeps the
    // request for the owner to find.
    if (started)
        return Registered(std::move(registration));
    const base::Error error = started.failure();
    if (error.kind == base::ErrorKind::timed_out) {
        // A start that was given up but did not end: whatever it left may still run.
        const bool time_out = given_up == NotStarted::timed_out;
        registration.completion.set_outcome(
            StreamFence{time_out ? FenceOrigin::owner_timeout : FenceOrigin::owner_stop_requested,
                        CleanupFailure::tree_and_leader_wait_timed_out, std::nullopt});
        registration.completion.release();
        // A time-out ends as the command's own time-out does, with its record; a stop that
        // could not be confirmed is refused with the fence.
        if (time_out)
            return Registered(NotStarted::timed_out);
        return base::fail(base::ErrorKind::stop_unconfirmed, std::string(fence_text));
    }
    // Nothing runs: the entry goes as a clean stop.
    registration.completion.set_outcome(std::nullopt);
    // Released before returning, so commands waiting for this one go on and the id no longer
    // counts as running.
    registration.completion.release();
    // Both conditions are needed: a refusal without a reason in given_up is start_child's own
    // error, and an error of another kind is reported as it is even when the start was given up.
    if (error.kind == base::ErrorKind::refused && given_up)
        return Registered(*given_up);
    return error;
}

// True means that the command is not running or ended cleanly, false that its stop is unconfirmed.
// It blocks for up to wait_limit.
bool cancel_stream_command(const std::shared_ptr<StreamLifecycle>& lifecycle,
                           const std::string& command_id, std::chrono::milliseconds wait_limit) {
    if (command_id.size() > max_command_id_length)
        return true; // no command has such an id, nor ever will
    std::optional<CompletionReceiver> completion;
    std::uint64_t registration_id = 0;
    {
        // Marking the id and looking it up share one lock with register_command's checks. Either
        // the registration sees the mark and starts nothing, or the entry is found here and gets
        // the stop.
        std::lock_guard lock(lifecycle->m_mutex);
        // Never removed: this id cannot start a command again in this run.
        lifecycle->m_pending_cancels.insert(command_id);
        auto entry = lifecycle->m_running.find(command_id);
        if (entry == lifecycle->m_running.end())
            return true;
        entry->second.stop_request.send(StopRequestSource::cancel_ipc);
        // Copied out because the entry may be erased as soon as the lock is released.
        completion = entry->second.completion;
        registration_id = entry->second.registration_id;
    }

    const auto stopped = resolved({*completion}, std::chrono::steady_clock::now() + wait_limit);
    // A false published by release() needs nothing more here, as the fence and the gate were dealt
    // with before it was sent.
    if (stopped)
        return *stopped;

    {
        std::lock_guard lock(lifecycle->m_mutex);
        if (!lifecycle->m_fence) {
            auto entry = lifecycle->m_running.find(command_id);
            // The command may have ended between the time-out and this lock; its entry is then
            // gone and the phase reads `released`. Otherwise the byte shows where the owner was
            // when the wait ran out.
            const OwnerPhase phase = entry != lifecycle->m_running.end() &&
                                             entry->second.registration_id == registration_id
                                         ? owner_phase_from_byte(entry->second.owner_phase->load())
                                         : OwnerPhase::released;
            lifecycle->m_fence = StreamFence{FenceOrigin::cancel_wait_timeout, std::nullopt, phase};
        }
    }
    log_target.warn("cancelled command {} did not confirm its stop in time", command_id);
    lifecycle->gate().set_blocked();
    // The entry stays in the table until its own Completion is released, so the id still counts as
    // running.
    return false;
}

} // namespace streams
