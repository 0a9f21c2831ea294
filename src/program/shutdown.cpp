/*
 * Carries out the exit work step by step on the calling thread, skipping any step whose
 * participant is absent. Streamed commands are asked to stop first but checked only after the
 * terminal step, so they can wind down while the terminals are being ended. Both polling waits go
 * through the given Clock, and running out of time in them does not keep the later steps from
 * running.
 */
#include "program/shutdown.h"

#include <thread>

#include "base/log.h"

namespace program {
namespace {

const base::log::Target crate_log("");
const base::log::Target lifecycle_log("lifecycle_diagnostics");

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

void end_terminal_sessions(TerminalSessions& terminals, Clock& clock) {
    // Held until this function returns, so through the wait below as well.
    auto manager = terminals.lock_manager();
    for (const auto& id : terminals.session_ids())
        terminals.kill(id);
    // Each session's waiter removes its entry once its shell has ended; sessions still there at
    // the deadline are left as they are.
    const auto deadline = clock.now() + terminal_deadline;
    while (clock.now() < deadline && terminals.session_count() != 0)
        clock.sleep_for(poll_interval);
}

void confirm_streams_stopped(const std::vector<CompletionReceiver>& receivers, Clock& clock) {
    if (receivers.empty())
        return;
    // The 3 s count from here, after the terminal step, not from the stop request.
    const auto deadline = clock.now() + stream_deadline;
    while (true) {
        bool all_done = true;
        bool all_clean = true;
        for (const auto& receiver : receivers) {
            auto value = receiver.get();
            // Tests for an empty value, not for false: with results true and false the round is
            // done, warns and returns at once, while true and empty polls again after 10 ms.
            if (!value) {
                all_done = false;
                break;
            }
            all_clean = all_clean && *value;
        }
        if (all_done) {
            if (!all_clean)
                crate_log.warn("Zozivud could not confirm streamed commands stopped before exit");
            return;
        }
        if (clock.now() >= deadline) {
            crate_log.warn("Zozivud could not confirm streamed commands stopped before exit");
            return;
        }
        clock.sleep_for(poll_interval);
    }
}

} // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

void handle_exit(const ExitParticipants& participants, Clock& clock) {
    std::vector<CompletionReceiver> receivers;
    if (participants.request_stream_stop)
        receivers = participants.request_stream_stop();
    if (participants.terminals)
        end_terminal_sessions(*participants.terminals, clock);
    if (participants.request_stream_stop)
        confirm_streams_stopped(receivers, clock);
    receivers.clear();
    if (participants.stop_keep_awake)
        participants.stop_keep_awake();
    if (participants.abandon_update_installation)
        participants.abandon_update_installation();
    // Runs last, so the receipt says clean only after the earlier steps returned; an absent
    // recorder logs nothing.
    if (participants.record_clean_exit && !participants.record_clean_exit())
        lifecycle_log.warn("Native lifecycle receipt could not record a clean exit");
}

} // namespace program
