// The stream lifecycle's bookkeeping without child processes: registration against page
// generations, running ids, pending cancels and the fence; completions, stop sources and the
// cancel wait. Each test has its own update gate so the process-wide one stays untouched.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "streams/page_generation.h"
#include "streams/stream_command.h"
#include "streams/stream_lifecycle.h"

using namespace std::chrono_literals;
using nlohmann::json;
using streams::Registration;
using streams::StopRequestSource;
using streams::StreamFence;

namespace {

// The tests register an id for a page generation, let a stop request reach it or not, and hand in
// its outcome through finish. The gate is declared first because the lifecycle is created from it.
// Tests that need a new state for each case create their own gate and lifecycle.
class StreamLifecycleTest : public ::testing::Test {
protected:
    update::UpdateGate gate;
    std::shared_ptr<streams::StreamLifecycle> lifecycle = streams::StreamLifecycle::create(gate);
    int starts = 0;

    // Registers `id` for `generation`; the "child" start only counts.
    base::Result<streams::Registered>
    register_id(const std::string& id, std::uint64_t generation = 0,
                std::chrono::milliseconds wait_limit = streams::registration_wait_limit) {
        // The callback runs only when the registration gets as far as starting a child, so starts
        // tells whether a refusal came earlier. The result has three forms: an error, a
        // Registration, or a NotStarted reason, which counts as ok too.
        return streams::register_command(
            lifecycle, generation, id,
            [this](const base::process::StartCancelled&) -> base::Result<void> {
                ++starts;
                return base::ok();
            },
            {wait_limit});
    }

    static bool is_registered(const streams::Registered& result) {
        return std::holds_alternative<Registration>(result);
    }

    // The caller has to keep the returned Registration and end it with finish. One that goes out
    // of scope without an outcome fences the lifecycle and blocks the gate, and later
    // registrations are then refused.
    Registration registered(const std::string& id, std::uint64_t generation = 0) {
        auto result = register_id(id, generation);
        EXPECT_TRUE(result.ok() && is_registered(*result)) << (result.ok() ? "" : result.error());
        return std::move(std::get<Registration>(*result));
    }

    base::Error refusal(const std::string& id, std::uint64_t generation = 0) {
        auto result = register_id(id, generation);
        EXPECT_FALSE(result.ok());
        return result.ok() ? base::Error{} : result.failure();
    }

    // Ends a command the way its owner would.
    static void finish(Registration& registration, std::optional<StreamFence> fence) {
        // The outcome goes in before the release, since a registration let go without one counts
        // as owner_outcome_missing. An empty fence means that the command stopped cleanly.
        registration.completion.set_outcome(std::move(fence));
        registration.completion.release();
    }
};

// The parts are the origin of the fence, the cleanup that failed and the owner's phase. This one
// has no phase, which decides what the error value can contain further down.
const StreamFence timeout_fence{streams::FenceOrigin::owner_timeout,
                                streams::CleanupFailure::tree_unconfirmed, std::nullopt};

} // namespace

TEST_F(StreamLifecycleTest, SameIdIsRefusedWhileRunningAndRunsAgainAfterItEnded) {
    auto first = registered("build");
    EXPECT_EQ(refusal("build").message, streams::already_running_text);
    EXPECT_EQ(starts, 1); // the refused command started nothing
    auto other = registered("other");
    finish(other, std::nullopt);

    finish(first, std::nullopt);
    EXPECT_FALSE(lifecycle->is_running("build"));
    auto again = registered("build");
    // The first build took 1, other took 2 and this run takes 3; the refused second build used up
    // no id.
    EXPECT_EQ(again.completion.registration_id(), 3u); // ids count every registration
    finish(again, std::nullopt);
    EXPECT_FALSE(gate.state().blocked);
}

TEST_F(StreamLifecycleTest, CommandOfAReplacedPageIsRefusedWithoutStarting) {
    // Stands for a command that read the generation before the page was replaced and registers
    // afterwards. Nothing is running here, so the invalidation returns no receivers and only the
    // number moves on.
    const std::uint64_t snapshot = lifecycle->page_generation();
    auto [generation, receivers] =
        lifecycle->invalidate_requested_by(StopRequestSource::document_invalidation);
    EXPECT_EQ(generation, snapshot + 1);
    EXPECT_TRUE(receivers.empty());
    EXPECT_EQ(refusal("late", snapshot).message, streams::page_replaced_text);
    EXPECT_EQ(starts, 0);
    auto current = registered("current", generation);
    finish(current, std::nullopt);
    EXPECT_FALSE(gate.state().blocked);
}

TEST_F(StreamLifecycleTest, CancelBeforeStartPreCancelsTheIdForTheWholeRun) {
    EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "job"));
    // The pending cancel is looked at before the page generation.
    lifecycle->invalidate_requested_by(StopRequestSource::document_invalidation);
    // The generation is 1 by now, so registering for 0 would be refused as coming from a replaced
    // page if the pending cancel were not found first. The second round shows that using the
    // cancel does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = register_id("job", 0);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(std::get<streams::NotStarted>(*result), streams::NotStarted::cancelled);
    }
    EXPECT_EQ(starts, 0);
}

// A start that waits (as one in a working folder that does not answer) is given up by a stop or
// by the end of the command's time-out, whichever comes first; one that cannot be given up fences
// the session with the cause that gave it up.
TEST_F(StreamLifecycleTest, StartStillWaitingIsGivenUpByAStopOrTheTimeOut) {
    struct Case {
        std::string name;
        bool stop_during_start;
        bool time_out;
        bool start_ends_when_given_up;
        std::optional<streams::NotStarted> not_started; // else the fence text is the error
        std::optional<streams::FenceOrigin> fence;
    };
    // The last two cases set a fence but differ in their result: after the time-out the caller
    // still gets timed_out, while after the stop it gets the fence text as an error.
    const Case cases[] = {
        {"time-out", false, true, true, streams::NotStarted::timed_out, std::nullopt},
        {"stop", true, false, true, streams::NotStarted::cancelled, std::nullopt},
        {"time-out, start never ends", false, true, false, streams::NotStarted::timed_out,
         streams::FenceOrigin::owner_timeout},
        {"stop, start never ends", true, false, false, std::nullopt,
         streams::FenceOrigin::owner_stop_requested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::UpdateGate case_gate;
        // A fence stays and refuses what comes after it, so with a shared lifecycle the third case
        // would make the fourth fail.
        lifecycle = streams::StreamLifecycle::create(case_gate);
        std::atomic<bool> waiting = false;
        // register_command runs the start callback before it returns, so the registration needs a
        // thread of its own for the test to stop it in the middle.
        auto registering = std::async(std::launch::async, [&] {
            return streams::register_command(
                lifecycle, 0, "stalled",
                [&](const base::process::StartCancelled& give_up) -> base::Result<void> {
                    waiting = true;
                    while (!give_up())
                        std::this_thread::sleep_for(5ms);
                    // The two errors stand for a start that ended when asked and for one that did
                    // not. As the table shows, only the second sets a fence.
                    if (c.start_ends_when_given_up)
                        return base::fail(base::ErrorKind::refused, "the start was cancelled");
                    return base::fail(base::ErrorKind::timed_out,
                                      "the cancelled start did not end");
                },
                {streams::registration_wait_limit,
                 c.time_out ? std::chrono::steady_clock::now() + 1s
                            : std::chrono::steady_clock::time_point::max()});
        });
        // Waits until the start has been entered, so that the stop lands in the middle of it. The
        // second condition ends the loop if the registration returned without calling the start at
        // all.
        while (!waiting && registering.wait_for(1ms) != std::future_status::ready) {
        }
        if (c.stop_during_start)
            lifecycle->invalidate_requested_by(StopRequestSource::application_exit);
        ASSERT_EQ(registering.wait_for(10s), std::future_status::ready);
        const auto result = registering.get();
        if (c.not_started) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(std::get<streams::NotStarted>(*result), *c.not_started);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), streams::fence_text);
        }
        EXPECT_FALSE(lifecycle->is_running("stalled"));
        const auto fence = lifecycle->fence();
        EXPECT_EQ(fence ? std::optional(fence->origin) : std::nullopt, c.fence);
        EXPECT_EQ(case_gate.state().blocked, c.fence.has_value());
    }

    // A command whose time went by before its start (while it waited for an older page's
    // commands) starts nothing.
    update::UpdateGate late_gate;
    lifecycle = streams::StreamLifecycle::create(late_gate);
    // The deadline has already passed when the registration looks at it, so the result is
    // timed_out and the callback is not called.
    auto late = streams::register_command(
        lifecycle, 0, "late",
        [this](const base::process::StartCancelled&) -> base::Result<void> {
            ++starts;
            return base::ok();
        },
        {streams::registration_wait_limit, std::chrono::steady_clock::now()});
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(std::get<streams::NotStarted>(*late), streams::NotStarted::timed_out);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(lifecycle->is_running("late"));
}

TEST_F(StreamLifecycleTest, FenceRefusesEverythingAfterAndKeepsTheFirstFence) {
    auto first = registered("a");
    // Registered before the fence exists, so it can still end in its own way later and offer a
    // second fence.
    auto second = registered("b");
    finish(first, timeout_fence);
    EXPECT_TRUE(gate.state().blocked);
    EXPECT_EQ(refusal("c").message, streams::fence_text);
    EXPECT_EQ(refusal("c").kind, base::ErrorKind::stop_unconfirmed);
    EXPECT_EQ(streams::fence_text.size(), 151u);

    finish(second,
           StreamFence{streams::FenceOrigin::owner_process_error, std::nullopt, std::nullopt});
    EXPECT_EQ(lifecycle->fence(), timeout_fence);
    EXPECT_EQ(starts, 2);
}

TEST_F(StreamLifecycleTest, DroppedOwnerCountsAsOutcomeMissing) {
    // The lambda gives the registration a scope to end in. An invalidation returns a receiver for
    // each running command; this one is copied out and outlives the owner it reports on.
    streams::CompletionReceiver completion = [&] {
        auto registration = registered("dropped");
        auto [generation, receivers] =
            lifecycle->invalidate_requested_by(StopRequestSource::application_exit);
        return receivers.at(0);
    }(); // the registration goes out of scope without an outcome
    EXPECT_EQ(completion.get(), std::optional<bool>(false));
    EXPECT_EQ(lifecycle->fence()->origin, streams::FenceOrigin::owner_outcome_missing);
    EXPECT_TRUE(gate.state().blocked);
    EXPECT_FALSE(lifecycle->is_running("dropped"));
}

TEST_F(StreamLifecycleTest, InvalidationAsksEveryRunningCommandAndTheFirstSourceWins) {
    auto cancelled = registered("cancelled");
    auto other = registered("other");
    // The cancel does not return until the command has ended or its wait has run out, so it needs
    // a thread of its own. The loop below waits for its request to arrive; otherwise
    // application_exit could be first and become the recorded source.
    std::thread cancel([&] { streams::cancel_stream_command(lifecycle, "cancelled"); });
    while (!cancelled.stop.current())
        std::this_thread::sleep_for(1ms);

    auto [generation, receivers] =
        lifecycle->invalidate_requested_by(StopRequestSource::application_exit);
    EXPECT_EQ(generation, 1u);
    ASSERT_EQ(receivers.size(), 2u);
    EXPECT_EQ(cancelled.stop.current(), StopRequestSource::cancel_ipc);
    EXPECT_EQ(other.stop.current(), StopRequestSource::application_exit);
    EXPECT_EQ(streams::resolved(receivers, std::chrono::steady_clock::now()), std::nullopt);

    finish(cancelled, std::nullopt);
    finish(other, std::nullopt);
    cancel.join();
    EXPECT_EQ(streams::resolved(receivers, std::chrono::steady_clock::now()), true);
}

// A new page's command waits for the old page's commands, up to its limit, and what they end
// with decides whether it starts.
TEST_F(StreamLifecycleTest, NewPageWaitsForTheOldPagesCommands) {
    struct Case {
        const char* name;
        // The inner optional is what finish receives, so an inner nullopt is a clean end and only
        // an outer one leaves the old command running.
        std::optional<std::optional<StreamFence>> old_outcome; // nullopt: old command never ends
        bool cancel_while_waiting;
        bool page_load_while_waiting;
        std::string expected_error; // empty: registered (or pre-cancelled when cancelled)
    };
    const Case cases[] = {
        {"old stops cleanly", std::optional<StreamFence>(), false, false, ""},
        {"old ends with a fence", std::optional<StreamFence>(timeout_fence), false, false,
         std::string(streams::fence_text)},
        {"old never stops", std::nullopt, false, false,
         std::string(streams::previous_page_stopping_text)},
        {"cancelled while waiting", std::optional<StreamFence>(), true, false, ""},
        {"page replaced while waiting", std::optional<StreamFence>(), false, true,
         std::string(streams::page_replaced_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::UpdateGate case_gate;
        lifecycle = streams::StreamLifecycle::create(case_gate);
        starts = 0;
        auto old = registered("old");
        auto [generation, receivers] =
            lifecycle->invalidate_requested_by(StopRequestSource::document_invalidation);
        EXPECT_EQ(old.stop.current(), StopRequestSource::document_invalidation);

        // The wait is limited to 300ms: long enough to be seen still waiting after 50ms, and soon
        // over in the case where the old command never ends. The generation is copied in the
        // capture list because lambdas could not capture a structured binding before C++20.
        auto waiting = std::async(std::launch::async, [&, generation = generation] {
            return register_id("new", generation, 300ms);
        });
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        EXPECT_EQ(starts, 1);
        // The new command is not registered yet, so this is a pending cancel: it returns true and
        // turns the waiting registration into a NotStarted result.
        if (c.cancel_while_waiting) {
            EXPECT_TRUE(streams::cancel_stream_command(lifecycle, "new"));
        }
        if (c.page_load_while_waiting)
            lifecycle->invalidate_requested_by(StopRequestSource::document_invalidation);
        if (c.old_outcome)
            finish(old, *c.old_outcome);

        auto result = waiting.get();
        if (!c.expected_error.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.expected_error);
            EXPECT_EQ(starts, 1);
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            // A cancelled registration is ok without being registered, so starts stays at 1 for
            // the old command; otherwise the new command brings it to 2.
            EXPECT_EQ(is_registered(*result), !c.cancel_while_waiting);
            EXPECT_EQ(starts, c.cancel_while_waiting ? 1 : 2);
        }
        // In this case the old command is still registered after the refusal. It gets an outcome
        // here so that its end is not taken for a missing one.
        if (!c.old_outcome)
            finish(old, std::nullopt);
    }
}

TEST_F(StreamLifecycleTest, CancelAnswersHowTheCommandStopped) {
    // Stopped cleanly: true. Ended with a fence: false.
    for (const bool clean : {true, false}) {
        // The clean round has to come first, because the fence left by the other would refuse a
        // registration after it.
        auto registration = registered(clean ? "clean" : "fenced");
        auto answer = std::async(std::launch::async, [&] {
            return streams::cancel_stream_command(lifecycle, clean ? "clean" : "fenced");
        });
        // If the command were finished before the request arrived, the cancel could find nothing
        // running and be kept as a pending one, which returns true in both rounds.
        while (!registration.stop.current())
            std::this_thread::sleep_for(1ms);
        finish(registration, clean ? std::nullopt : std::optional<StreamFence>(timeout_fence));
        EXPECT_EQ(answer.get(), clean);
    }
}

TEST_F(StreamLifecycleTest, CancelThatIsNeverConfirmedFencesWithTheOwnersPhase) {
    auto registration = registered("stuck");
    // The owner publishes its phase through this shared value. The cancel reads it when its wait
    // runs out, which is how owner_streaming gets into the fence below.
    registration.owner_phase->store(streams::phase_byte::streaming);
    EXPECT_FALSE(streams::cancel_stream_command(lifecycle, "stuck", 100ms));
    EXPECT_EQ(lifecycle->fence(),
              (StreamFence{streams::FenceOrigin::cancel_wait_timeout, std::nullopt,
                           streams::OwnerPhase::owner_streaming}));
    EXPECT_TRUE(gate.state().blocked);
    const base::Error fenced = refusal("next");
    EXPECT_EQ(fenced.message, streams::fence_text);
    EXPECT_EQ(fenced.kind, base::ErrorKind::stop_unconfirmed);

    // The page may ask for the fence's parts; only the flags it set add them, and only to the
    // fence's own error: another error, even one that reads the same, stays plain text.
    using streams::FenceFlags;
    const std::string text(streams::fence_text);
    EXPECT_EQ(streams::stream_error_value(*lifecycle, fenced, FenceFlags{}), json(text));
    EXPECT_EQ(
        streams::stream_error_value(*lifecycle, base::fail("other"), FenceFlags{true, true, true}),
        json("other"));
    // This error has the fence's words but was made without its kind, and the words alone do not
    // bring in the parts.
    EXPECT_EQ(
        streams::stream_error_value(*lifecycle, base::fail(text), FenceFlags{true, true, true}),
        json(text));
    // nlohmann's objects keep their keys sorted, which makes the dumped text fixed. The flags are
    // all set, yet no streamFenceCleanup appears because this fence has no cleanup failure.
    EXPECT_EQ(streams::stream_error_value(*lifecycle, fenced, FenceFlags{true, true, true}).dump(),
              R"({"message":")" + text +
                  R"(","streamFence":{"origin":"cancel_wait_timeout","version":1},)"
                  R"("streamFenceCancelWaitOwnerPhase":{"phase":"owner_streaming","version":1}})");
    finish(registration, std::nullopt);
}

TEST_F(StreamLifecycleTest, FenceObjectNamesTheCleanupFailureOnlyWhenAsked) {
    auto registration = registered("a");
    finish(registration, timeout_fence);
    const std::string text(streams::fence_text);
    const base::Error fenced = refusal("b");
    // The second flag, for the cleanup, is off, so that part is left out. The third is on, but
    // timeout_fence has no owner phase, so there is nothing to add for it.
    EXPECT_EQ(
        streams::stream_error_value(*lifecycle, fenced, {true, false, true}),
        (json{{"message", text}, {"streamFence", {{"origin", "owner_timeout"}, {"version", 1}}}}));
    EXPECT_EQ(
        streams::stream_error_value(*lifecycle, fenced, {true, true, false})["streamFenceCleanup"],
        (json{{"failure", "tree_unconfirmed"}, {"version", 1}}));
}

TEST(StreamLifecycle, StoppedCommandWithoutLifecycleFenceIsPlainText) {
    update::UpdateGate gate;
    auto lifecycle = streams::StreamLifecycle::create(gate);
    const std::string text(streams::fence_text);
    // The error has the right kind and text, but this lifecycle has no fence to take the parts
    // from, so the value stays a plain string even with all flags set.
    const auto fenced = base::fail(base::ErrorKind::stop_unconfirmed, text);
    EXPECT_EQ(streams::stream_error_value(*lifecycle, fenced, {true, true, true}), json(text));
}

TEST(StreamLifecycle, OwnerPhaseBytesHaveTheirNames) {
    using streams::OwnerPhase;
    // From 8 up the byte is 8 plus what is still pending, 1 for the tree and 2 for the leader: 11
    // is both, 9 the tree, 10 the leader. 8 alone has nothing pending and reads as
    // terminal_delivery, like 3 and 7.
    const std::pair<std::uint8_t, OwnerPhase> table[] = {
        {0, OwnerPhase::owner_pending},
        {1, OwnerPhase::owner_streaming},
        {2, OwnerPhase::owner_cleanup},
        {3, OwnerPhase::terminal_delivery},
        {7, OwnerPhase::terminal_delivery},
        {11, OwnerPhase::stop_cleanup_tree_and_leader_pending},
        {9, OwnerPhase::stop_cleanup_tree_pending},
        {10, OwnerPhase::stop_cleanup_leader_pending},
        {8, OwnerPhase::terminal_delivery},
    };
    for (const auto& [byte, phase] : table)
        EXPECT_EQ(streams::owner_phase_from_byte(byte), phase) << int(byte);
}

TEST(StreamLifecycle, ReceiverWhoseSenderWentAwayEmptyIsUnclean) {
    // The channel starts with nullopt, meaning no outcome yet. The sender is then moved into a
    // block and destroyed there without sending, so the receiver can only learn that nobody is
    // left to answer.
    auto [sender, receiver] = base::watch_channel<std::optional<bool>>(std::nullopt);
    auto waiting = std::async(std::launch::async, [receiver = receiver] {
        return streams::resolved({receiver}, std::chrono::steady_clock::now() + 10s);
    });
    { auto gone = std::move(sender); }
    // Running out the 10s deadline would give nullopt, so false shows that the lost sender itself
    // ended the wait.
    EXPECT_EQ(waiting.get(), std::optional<bool>(false));
}

TEST(PageGeneration, EachInvalidationAdvancesItAndAsksTheOldPagesCommandsToStop) {
    std::vector<std::string> lines;
    // The callback refers to the local lines, so the capture is taken off again before the test
    // ends. Filtering by level and target keeps other log output out of the comparison at the end.
    base::log::set_capture(
        [&lines](base::log::Level level, std::string_view target, std::string_view message) {
            if (level == base::log::Level::info && target == "kesh_zarariza_desktop_lib")
                lines.emplace_back(message);
        });

    // Without a stream lifecycle there is nothing to advance and nothing to say.
    EXPECT_EQ(streams::invalidate_page_generation(nullptr, "main page load"), std::nullopt);
    EXPECT_TRUE(lines.empty());

    update::UpdateGate gate;
    auto lifecycle = streams::StreamLifecycle::create(gate);
    EXPECT_EQ(streams::invalidate_page_generation(lifecycle.get(), "web process termination"), 1u);

    // Registered for generation 1, which the first invalidation made; 0 would be refused as a
    // replaced page. It is the one command the second log line counts, where the first counted 0.
    auto registered = streams::register_command(
        lifecycle, 1, "command-1", [](const base::process::StartCancelled&) { return base::ok(); });
    ASSERT_TRUE(registered);
    auto& registration = std::get<Registration>(*registered);

    EXPECT_EQ(streams::invalidate_page_generation(lifecycle.get(), "main page load"), 2u);
    EXPECT_EQ(lifecycle->page_generation(), 2u);
    EXPECT_EQ(registration.stop.current(), streams::StopRequestSource::document_invalidation);
    // Nothing waited for the command: it is still running until its owner lets go.
    EXPECT_TRUE(lifecycle->is_running("command-1"));
    registration.completion.set_outcome(std::nullopt);
    registration.completion.release();
    base::log::set_capture(nullptr);

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Zozivud page generation 1 after web process termination; stopping 0 "
                         "streamed command(s) from the previous page",
                         "Zozivud page generation 2 after main page load; stopping 1 streamed "
                         "command(s) from the previous page",
                     }));
}
