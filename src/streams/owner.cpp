#include "streams/owner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/descriptor.h"
#include "base/json_text.h"
#include "base/keeper.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "processes/process_groups.h"
#include "streams/command_stdin.h"

namespace streams {
namespace {

const base::log::Target log_target("stream_lifecycle");

using Clock = std::chrono::steady_clock;

// Output is recorded in pieces of at most this size, one record per decoded piece.
constexpr std::size_t read_chunk = 4096;
// A ready pipe is drained in reads of up to this size, so one wake-up and one system call carry
// many records. Each read is cut into `read_chunk` pieces: the page gets the very records that
// reads of `read_chunk` bytes, one after another, would have given.
constexpr std::size_t read_burst = 16 * read_chunk;
// The most text one record of a piece can hold: every byte escaped to six characters, a character
// held back from the previous piece, and the record's keys.
constexpr std::size_t record_text_bound = 6 * (read_chunk + 3) + 32;
// While the page is behind, the owner looks again this often whether it caught up.
constexpr int backpressure_recheck_ms = 10;

// Milliseconds from `now` to `deadline` for poll, rounded up so that a wait never ends just
// before its deadline; -1 (no limit) for the far end of the clock.
int poll_timeout(Clock::time_point deadline, Clock::time_point now) {
    if (deadline == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::size_t random_branch(std::size_t count) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

std::optional<CleanupFailure> cleanup_failure(bool tree_confirmed, LeaderOutcome leader) {
    switch (leader) {
    case LeaderOutcome::exited:
        return tree_confirmed ? std::nullopt
                              : std::optional<CleanupFailure>(CleanupFailure::tree_unconfirmed);
    case LeaderOutcome::wait_timed_out:
        return tree_confirmed ? CleanupFailure::leader_wait_timed_out
                              : CleanupFailure::tree_and_leader_wait_timed_out;
    case LeaderOutcome::wait_failed:
        return tree_confirmed ? CleanupFailure::leader_wait_failed
                              : CleanupFailure::tree_and_leader_wait_failed;
    }
    return std::nullopt;
}

LeaderOutcome leader_outcome(const base::Result<std::optional<base::process::ExitStatus>>& wait) {
    if (!wait)
        return LeaderOutcome::wait_failed;
    return *wait ? LeaderOutcome::exited : LeaderOutcome::wait_timed_out;
}

struct Outcome {
    enum class Kind { exited, process_error, delivery_failed, timed_out, stop_requested };
    Kind kind;
    std::optional<base::process::ExitStatus> status;
    std::string error;

    static Outcome exited(base::process::ExitStatus status) { return {Kind::exited, status, {}}; }
    static Outcome process_error(std::string error) {
        return {Kind::process_error, std::nullopt, std::move(error)};
    }
    static Outcome of(Kind kind) { return {kind, std::nullopt, {}}; }
};

// One output stream of the child and its decoder.
struct Reader {
    base::process::OwnedFd pipe;
    std::string_view type;
    base::Utf8StreamDecoder decoder;
    // Made once per command, off the task's stack.
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(read_burst);

    Reader(base::process::OwnedFd output, std::string_view name)
        : pipe(std::move(output)), type(name) {}

    bool done() const { return !pipe.valid(); }

    // Reads once from a ready pipe and sends what it decoded, one record per piece; false when a
    // send failed. `room` is what the page may still be handed under the back-pressure window:
    // a read takes only as many pieces as surely fit in it, and at least one, so the window is
    // overshot by no more than one record, as with reads of one piece. The end of the stream,
    // and a read error, end the stream (a pending partial character then becomes one U+FFFD).
    bool read_ready(StreamSink& sink, std::size_t& room) {
        const std::size_t pieces =
            std::clamp<std::size_t>(room / record_text_bound, 1, read_burst / read_chunk);
        const auto count = base::read_available(pipe.get(), buffer.get(), pieces * read_chunk);
        if (count && !*count)
            return true; // nothing to read after all
        if (count && **count > 0) {
            const std::string_view bytes(buffer.get(), **count);
            for (std::size_t offset = 0; offset < bytes.size(); offset += read_chunk) {
                auto text = decoder.decode(bytes.substr(offset, read_chunk));
                if (!text)
                    continue;
                std::string record = output_record(type, *text);
                room -= std::min(room, record.size());
                if (!sink.send(std::move(record)).ok())
                    return false;
            }
            return true;
        }
        pipe.reset();
        auto rest = decoder.finish();
        return !rest || sink.send(output_record(type, *rest)).ok();
    }
};

// Streams output and input until both output streams ended and the input was written, then
// waits for the exit status; a stop request (looked at first on every wake-up) or the deadline
// ends it early. The pipes belong to this function, so leaving it abandons the streaming: unread
// output and a pending partial character are discarded.
Outcome stream_until_exit(OwnedChild& child, std::optional<std::string> input,
                          const StopReceiver& stop, StreamSink& sink, Clock::time_point deadline,
                          std::size_t undelivered_limit) {
    Reader readers[2] = {{std::move(child.standard_output), "stdout"},
                         {std::move(child.standard_error), "stderr"}};
    if (readers[0].done() || readers[1].done())
        return Outcome::process_error("Failed to capture output");
    auto started = streams::write(std::move(child.standard_input), std::move(input));
    if (!started)
        return Outcome::process_error(started.error());
    Writer writer = std::move(*started);

    while (!writer.done() || !readers[0].done() || !readers[1].done()) {
        if (stop.current())
            return Outcome::of(Outcome::Kind::stop_requested);
        const auto now = Clock::now();
        if (now >= deadline)
            return Outcome::of(Outcome::Kind::timed_out);

        // Reading stops while the page is behind; the child then waits on its full pipes.
        const std::size_t undelivered = sink.undelivered_bytes();
        const bool page_behind = undelivered > undelivered_limit;
        std::size_t room = page_behind ? 0 : undelivered_limit - undelivered;
        // Slot 0 is the stop channel; slots 1 to 3 are the input and the two output streams.
        std::array<pollfd, 4> slots{};
        slots[0] = {stop.wake_descriptor(), POLLIN, 0};
        slots[1] = {writer.done() ? -1 : writer.descriptor(), POLLOUT, 0};
        for (std::size_t index = 0; index < 2; ++index) {
            const bool wanted = !readers[index].done() && !page_behind;
            slots[2 + index] = {wanted ? readers[index].pipe.get() : -1, POLLIN, 0};
        }
        int timeout = poll_timeout(deadline, now);
        if (page_behind && (timeout < 0 || timeout > backpressure_recheck_ms))
            timeout = backpressure_recheck_ms;
        if (auto polled = base::poll_for(slots, std::chrono::milliseconds(timeout)); !polled)
            return Outcome::process_error(polled.error());

        if (stop.current())
            return Outcome::of(Outcome::Kind::stop_requested);
        // A random first branch on each wake-up, so neither stream starves the other.
        const std::size_t first = random_branch(3);
        for (std::size_t step = 0; step < 3; ++step) {
            const std::size_t branch = (first + step) % 3;
            const pollfd& slot = slots[1 + branch];
            if (slot.fd < 0 || slot.revents == 0)
                continue;
            if (branch == 0) {
                if (auto written = writer.write_ready(); !written)
                    return Outcome::process_error(written.error());
            } else if (!readers[branch - 1].read_ready(sink, room)) {
                return Outcome::of(Outcome::Kind::delivery_failed);
            }
        }
    }

    // The input is closed by now (the writer closes it after its last byte).
    for (;;) {
        if (stop.current())
            return Outcome::of(Outcome::Kind::stop_requested);
        auto status = child.child.try_wait();
        if (!status)
            return Outcome::process_error(status.error());
        if (*status)
            return Outcome::exited(**status);
        const auto now = Clock::now();
        if (now >= deadline)
            return Outcome::of(Outcome::Kind::timed_out);
        std::array<pollfd, 2> slots{};
        slots[0] = {stop.wake_descriptor(), POLLIN, 0};
        slots[1] = {child.child.pidfd(), POLLIN, 0};
        const auto polled =
            base::poll_for(slots, std::chrono::milliseconds(poll_timeout(deadline, now)));
        if (!polled)
            return Outcome::process_error(polled.error());
    }
}

} // namespace

std::string output_record(std::string_view type, std::string_view text) {
    // The decoder's text is valid UTF-8.
    return base::JsonRecord()
        .reserve(text.size() + 32)
        .text("type", type)
        .valid_utf8_text("data", text)
        .finish();
}

std::string exit_record(int exit_code) {
    return base::JsonRecord().text("type", "exit").integer("exitCode", exit_code).finish();
}

std::string error_record(std::string_view message) {
    return base::JsonRecord().text("type", "error").text("message", message).finish();
}

std::string timed_out_record(std::uint64_t timeout_ms) {
    return error_record("Command timed out after " + std::to_string(timeout_ms) + "ms");
}

base::Result<OwnedChild> spawn_owned(const base::process::Command& command,
                                     const base::process::StartCancelled& cancelled) {
    auto spawned = base::process::spawn_kept(command, cancelled);
    if (!spawned)
        return base::with_prefix("Failed to spawn: ", std::move(spawned).take_error());
    return OwnedChild{std::move(spawned->child), std::move(spawned->standard_input),
                      std::move(spawned->standard_output), std::move(spawned->standard_error)};
}

Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t milliseconds) {
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
            .count();
    if (room <= 0 || milliseconds >= static_cast<std::uint64_t>(room))
        return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

GracefulKillResult graceful_kill_owned(base::process::Child& child, update::UpdateGate& gate) {
    GracefulKillResult result;
    if (child.ended_without_keeper()) {
        // Its keeper died, and the keeper's guardian confirmed that everything the keeper held,
        // the child's group and whatever left it included, has ended.
        result.tree_confirmed = true;
        result.leader = LeaderOutcome::exited;
        return result;
    }
    result.tree_confirmed = true;
    std::optional<Clock::time_point> leader_deadline;
    if (auto pid = child.id()) {
        (void)processes::signal_process_group(*pid, SIGTERM);
        const auto waited = child.wait_for(graceful_exit_wait);
        // A failed wait is passed over here; the final wait below decides.
        if (waited && !*waited) {
            (void)processes::signal_process_group(*pid, SIGKILL);
            // A leader stuck in the kernel may never be reaped. Its wait is the one bounded
            // leader wait, so such a command still reports, records its unconfirmed stop and
            // releases its guards instead of hanging its task for good.
            leader_deadline = Clock::now() + leader_wait;
            if (child.send_signal(SIGKILL))
                (void)child.wait_for(time_left(*leader_deadline));
        }
        result.tree_confirmed =
            processes::cancel_process_tree_observed(*pid, &child, gate).confirmed();
    }
    if (!leader_deadline)
        leader_deadline = Clock::now() + leader_wait;
    result.leader = leader_outcome(child.wait_for(time_left(*leader_deadline)));
    if (!result.clean())
        log_target.warn("could not confirm that command {} stopped (group confirmed: {})",
                        child.pid(), result.tree_confirmed);
    return result;
}

TerminateResult terminate_owned(base::process::Child& child, const SharedOwnerPhase* owner_phase,
                                update::UpdateGate& gate) {
    TerminateResult result;
    const auto pid = child.id();
    if (!pid) {
        result.status = child.status();
        return result;
    }
    if (owner_phase)
        (*owner_phase)
            ->store(phase_byte::stop_sequence | phase_byte::tree_pending |
                    phase_byte::leader_pending);
    // The group stop and the leader wait share one start: the group stop collects the leader's
    // status as it probes, and the leader wait then takes only what is left of its 5 s.
    const auto leader_deadline = Clock::now() + leader_wait;
    const bool tree_confirmed =
        processes::cancel_process_tree_observed(*pid, &child, gate).confirmed();
    if (owner_phase)
        (*owner_phase)->fetch_and(static_cast<std::uint8_t>(~phase_byte::tree_pending));
    const auto waited = child.wait_for(time_left(leader_deadline));
    if (owner_phase)
        (*owner_phase)->fetch_and(static_cast<std::uint8_t>(~phase_byte::leader_pending));

    const LeaderOutcome leader = leader_outcome(waited);
    if (waited && *waited)
        result.status = **waited;
    if (!tree_confirmed || leader != LeaderOutcome::exited) {
        result.fence = StreamFence{FenceOrigin::owner_stop_requested,
                                   cleanup_failure(tree_confirmed, leader), std::nullopt};
        log_target.warn("could not confirm that stopped command {} ended", child.pid());
    }
    return result;
}

void run(OwnedChild& child, std::optional<std::string> input, Registration& registration,
         StreamSink& sink, const RunSettings& settings) {
    std::atomic<std::uint8_t>& phase = *registration.owner_phase;
    Completion& completion = registration.completion;
    update::UpdateGate& gate = completion.lifecycle().gate();

    phase.store(phase_byte::streaming);
    const Outcome outcome = stream_until_exit(child, std::move(input), registration.stop, sink,
                                              settings.deadline, settings.undelivered_limit);

    // A failed send of the final record changes nothing: the page is gone.
    switch (outcome.kind) {
    case Outcome::Kind::exited:
        phase.store(phase_byte::final_record);
        (void)sink.send(exit_record(outcome.status->code_or_minus_one()));
        completion.set_outcome(std::nullopt);
        break;
    case Outcome::Kind::process_error: {
        phase.store(phase_byte::cleanup);
        const auto kill = graceful_kill_owned(child.child, gate);
        phase.store(phase_byte::final_record);
        (void)sink.send(error_record("Process error: " + outcome.error));
        completion.set_outcome(
            kill.clean() ? std::nullopt
                         : std::optional<StreamFence>(StreamFence{FenceOrigin::owner_process_error,
                                                                  std::nullopt, std::nullopt}));
        break;
    }
    case Outcome::Kind::delivery_failed: {
        phase.store(phase_byte::cleanup);
        const auto stopped = terminate_owned(child.child, nullptr, gate);
        phase.store(phase_byte::final_record);
        completion.set_outcome(
            stopped.fence ? std::optional<StreamFence>(StreamFence{
                                FenceOrigin::owner_delivery_failed, std::nullopt, std::nullopt})
                          : std::nullopt);
        break;
    }
    case Outcome::Kind::timed_out: {
        phase.store(phase_byte::cleanup);
        const auto kill = graceful_kill_owned(child.child, gate);
        phase.store(phase_byte::final_record);
        (void)sink.send(timed_out_record(settings.timeout_ms));
        completion.set_outcome(
            kill.clean() ? std::nullopt
                         : std::optional<StreamFence>(StreamFence{
                               FenceOrigin::owner_timeout,
                               cleanup_failure(kill.tree_confirmed, kill.leader), std::nullopt}));
        break;
    }
    case Outcome::Kind::stop_requested: {
        const auto stopped = terminate_owned(child.child, &registration.owner_phase, gate);
        phase.store(phase_byte::final_record);
        (void)sink.send(stopped.status ? exit_record(stopped.status->code_or_minus_one())
                                       : error_record(unconfirmed_stop_text));
        completion.set_outcome(stopped.fence);
        break;
    }
    }
}

} // namespace streams
