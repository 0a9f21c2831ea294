/*
 * Runs a keep-awake controller over a scripted inhibitor with made-up times, so long idle periods
 * and back-offs are checked without waiting. A table of scripts feeds timed events to the
 * controller, and after a step the test compares the held flag, the next wake-up time and the log
 * lines with the expected ones. The inhibitor keeps its state behind a shared pointer, which lets
 * the test watch it and end it from outside. Log lines reach the test through a capture that is
 * installed before a test and removed after it. The back-off series is also checked by itself.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "keep_awake/controller.h"
#include "support/test_files.h"

using namespace std::chrono_literals;
using keep_awake::Controller;
using keep_awake::Instant;

namespace {

// The inhibitor as a script sees it: acquisitions answer from a queue (success once it is
// empty), and `running` is what the child check reports.
struct FakeLockState {
    // Used up from the front, one entry per acquisition. An empty entry puts a success before a
    // failure: {"", "inhibitor_unconfirmed"} succeeds, then fails, then succeeds again because the
    // queue has run out.
    std::deque<std::string> failures; // "" means success
    int acquisitions = 0;
    int releases = 0;
    // A successful acquisition sets this and a release clears it; the lose event clears it too,
    // without telling the controller.
    bool running = false;
};

// Copies share one state, so the test can read and end the lock through its own object even where
// the controller works on a copy.
struct FakeLock {
    std::shared_ptr<FakeLockState> state = std::make_shared<FakeLockState>();

    base::Result<void> acquire() {
        ++state->acquisitions;
        // Stays empty once the queue has run out, so that case and an explicit empty entry take
        // the same success path.
        std::string failure;
        if (!state->failures.empty()) {
            failure = state->failures.front();
            state->failures.pop_front();
        }
        // A failed attempt is counted and uses up its queue entry, but leaves `running` as it was.
        if (!failure.empty())
            return base::fail(failure);
        state->running = true;
        return base::ok();
    }
    void release() {
        ++state->releases;
        state->running = false;
    }
    bool is_running() const { return state->running; }
};

using test_support::LogLines;

class KeepAwakeController : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback captures this shared pointer and not the fixture, so the buffer lives as
        // long as the callback does.
        auto lines = m_lines;
        base::log::set_capture(
            [lines](base::log::Level level, std::string_view target, std::string_view message) {
                // Lines from other targets are dropped, because the steps compare the complete
                // list of lines.
                if (target != "kesh_zarariza_desktop_lib::keep_awake")
                    return;
                std::lock_guard lock(lines->mutex);
                // The level becomes a prefix, so one string comparison covers both level and text;
                // a level other than warn reads as "info ".
                lines->lines.push_back(
                    std::string(level == base::log::Level::warn ? "warn " : "info ") +
                    std::string(message));
            });
    }
    void TearDown() override { base::log::set_capture(nullptr); }

    std::shared_ptr<LogLines> m_lines = std::make_shared<LogLines>();
};

// A tick does nothing but let the controller reconcile at a new time. Lose ends the inhibitor from
// outside; the rest map to controller calls.
enum class Event { begin, end, touch, enable, disable, tick, lose, shutdown };

struct Step {
    int at; // seconds since the start of the script
    Event event;
    bool held;                      // after the step
    // Empty when the controller has nothing to wait for. While held it is 30 s ahead or the idle
    // deadline, whichever is earlier: after a touch at 0, a tick at 30 answers 60, but one at 299
    // answers 300 and not 329.
    std::optional<int> wake;        // the answered wake-up time, in seconds since the start
    std::vector<std::string> lines; // log lines the step writes
};

struct Script {
    const char* name;
    std::deque<std::string> failures;
    // Steps run in order on one controller, so the expectations of a step depend on those before
    // it.
    std::vector<Step> steps;
};

const std::string acquired = "info Zozivud keep-awake acquired for Agent activity";
const std::string released_idle = "info Zozivud keep-awake released after Agent activity ended";
const std::string released_off = "info Zozivud keep-awake released because it was turned off";
const std::string released_exit = "info Zozivud keep-awake released at exit";

std::string unavailable(int attempt, int delay,
                        const std::string& reason = "inhibitor_unconfirmed") {
    return "warn Zozivud keep-awake unavailable (" + reason + "); attempt " +
           std::to_string(attempt) + ", retrying in " + std::to_string(delay) + "s";
}

// Losses and failed acquisitions share one count: a loss at 30 is attempt 1 with a retry at 35,
// and a failure at 35 is then attempt 2 with a retry at 45. A successful retry resets it, so the
// next loss is attempt 1 again.
std::string lost(int attempt, int delay) {
    return "warn Zozivud keep-awake lost (lock_exited); attempt " + std::to_string(attempt) +
           ", retrying in " + std::to_string(delay) + "s";
}

std::deque<std::string> failing(int count) {
    return std::deque<std::string>(count, "inhibitor_unconfirmed");
}

// Demand lasts while an activity is open and for 300 s after the last begin, end or touch. During
// back-off the wake-up is the retry or the idle deadline, whichever is earlier: after a touch at
// 0, the sixth failure at 155 would retry at 315, but the answer is 300, when demand ends. With an
// activity still open there is no such deadline, so the same failure answers 315. A touch at 700
// does not bring the retry at 915 forward.
const Script scripts[] = {
    {"no activity never acquires",
     {},
     {
         {0, Event::tick, false, std::nullopt, {}},
         {0, Event::enable, false, std::nullopt, {}},
         {5000, Event::tick, false, std::nullopt, {}},
     }},
    {"a touch holds for 300 s",
     {},
     {
         {0, Event::touch, true, 30, {acquired}},
         {30, Event::tick, true, 60, {}},
         {299, Event::tick, true, 300, {}},
         {300, Event::tick, false, std::nullopt, {released_idle}},
     }},
    {"a long activity holds until 300 s after it ended",
     {},
     {
         {0, Event::begin, true, 30, {acquired}},
         {400, Event::tick, true, 430, {}},
         {500, Event::end, true, 530, {}},
         {799, Event::tick, true, 800, {}},
         {800, Event::tick, false, std::nullopt, {released_idle}},
     }},
    {"two activities: the first end keeps holding",
     {},
     {
         {0, Event::begin, true, 30, {acquired}},
         {1, Event::begin, true, 31, {}},
         {2, Event::end, true, 32, {}},
         {600, Event::tick, true, 630, {}},
         {700, Event::end, true, 730, {}},
         {1000, Event::tick, false, std::nullopt, {released_idle}},
     }},
    {"an unmatched end counts as activity and not below zero",
     {},
     {
         {0, Event::end, true, 30, {acquired}},
         {300, Event::tick, false, std::nullopt, {released_idle}},
         {400, Event::begin, true, 430, {acquired}},
         {500, Event::end, true, 530, {}},
         {800, Event::tick, false, std::nullopt, {released_idle}},
     }},
    {"turned off while held, then on again within the idle time",
     {},
     {
         {0, Event::touch, true, 30, {acquired}},
         {10, Event::disable, false, std::nullopt, {released_off}},
         {20, Event::touch, false, std::nullopt, {}},
         {30, Event::disable, false, std::nullopt, {}},
         {100, Event::enable, true, 130, {acquired}},
         {320, Event::tick, false, std::nullopt, {released_idle}},
     }},
    {"turned on after the idle time does not acquire",
     {},
     {
         {0, Event::disable, false, std::nullopt, {}},
         {0, Event::touch, false, std::nullopt, {}},
         {300, Event::enable, false, std::nullopt, {}},
     }},
    {"failures back off 5, 10, 20 ... 300 s",
     failing(9),
     {
         {0, Event::begin, false, 5, {unavailable(1, 5)}},
         {4, Event::tick, false, 5, {}},
         {5, Event::tick, false, 15, {unavailable(2, 10)}},
         {15, Event::tick, false, 35, {unavailable(3, 20)}},
         {35, Event::tick, false, 75, {unavailable(4, 40)}},
         {75, Event::tick, false, 155, {unavailable(5, 80)}},
         {155, Event::tick, false, 315, {unavailable(6, 160)}},
         {315, Event::tick, false, 615, {unavailable(7, 300)}},
         {615, Event::tick, false, 915, {unavailable(8, 300)}},
         {700, Event::touch, false, 915, {}},
         {915, Event::tick, false, 1215, {unavailable(9, 300)}},
         {1215, Event::tick, true, 1245, {acquired}},
     }},
    {"the reason of a failure is logged",
     {"inhibitor_spawn_failed"},
     {
         {0, Event::touch, false, 5, {unavailable(1, 5, "inhibitor_spawn_failed")}},
         {5, Event::tick, true, 35, {acquired}},
     }},
    {"the idle deadline comes before a far retry",
     failing(6),
     {
         {0, Event::touch, false, 5, {unavailable(1, 5)}},
         {5, Event::tick, false, 15, {unavailable(2, 10)}},
         {15, Event::tick, false, 35, {unavailable(3, 20)}},
         {35, Event::tick, false, 75, {unavailable(4, 40)}},
         {75, Event::tick, false, 155, {unavailable(5, 80)}},
         {155, Event::tick, false, 300, {unavailable(6, 160)}},
         {156, Event::tick, false, 300, {}},
         {300, Event::tick, false, std::nullopt, {}},
     }},
    {"a period without demand starts the count again",
     failing(3),
     {
         {0, Event::touch, false, 5, {unavailable(1, 5)}},
         {5, Event::tick, false, 15, {unavailable(2, 10)}},
         {300, Event::tick, false, std::nullopt, {}},
         {400, Event::touch, false, 405, {unavailable(1, 5)}},
         {405, Event::tick, true, 435, {acquired}},
     }},
    {"a lost inhibitor is retried after the back-off",
     {},
     {
         {0, Event::begin, true, 30, {acquired}},
         {30, Event::lose, false, 35, {lost(1, 5)}},
         {35, Event::tick, true, 65, {acquired}},
         {65, Event::lose, false, 70, {lost(1, 5)}},
     }},
    {"turning off while lost and failing clears the count",
     {"", "inhibitor_unconfirmed"},
     {
         {0, Event::begin, true, 30, {acquired}},
         {30, Event::lose, false, 35, {lost(1, 5)}},
         {35, Event::tick, false, 45, {unavailable(2, 10)}},
         {40, Event::disable, false, std::nullopt, {}},
         {41, Event::enable, true, 71, {acquired}},
     }},
    {"shutdown releases and forgets the activity",
     {},
     {
         {0, Event::begin, true, 30, {acquired}},
         {10, Event::shutdown, false, std::nullopt, {released_exit}},
         {10, Event::tick, false, std::nullopt, {}},
         {20, Event::shutdown, false, std::nullopt, {}},
     }},
};

TEST_F(KeepAwakeController, Scripts) {
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        FakeLock lock;
        // Every script gets a new lock and controller, so no count, queue or idle time carries
        // over.
        lock.state->failures = script.failures;
        // On the heap: GCC 12 otherwise misreads the controller's empty optionals as
        // uninitialised once everything is inlined into this loop.
        auto owned = std::make_unique<Controller<FakeLock>>(lock);
        Controller<FakeLock>& controller = *owned;
        // Step times are offsets from this fixed origin. It lies well away from a default Instant,
        // so an unset time cannot pass for the start of a script.
        const Instant start = Instant() + 1000h;
        for (const Step& step : script.steps) {
            SCOPED_TRACE("step at " + std::to_string(step.at));
            Instant now = start + std::chrono::seconds(step.at);
            std::optional<Instant> wake;
            switch (step.event) {
            case Event::begin:
                controller.activity_begun(now);
                break;
            case Event::end:
                controller.activity_ended(now);
                break;
            case Event::touch:
                controller.touch(now);
                break;
            case Event::enable:
                controller.set_enabled(true);
                break;
            // Activity is still recorded while turned off: in the script with a touch at 20,
            // turning on at 100 acquires, and the release comes at 320, which is 20 + 300.
            case Event::disable:
                controller.set_enabled(false);
                break;
            case Event::tick:
                break;
            case Event::lose:
                // The controller gets no call for this; it has to find the loss in the reconcile
                // below by asking the lock.
                lock.state->running = false;
                break;
            case Event::shutdown:
                controller.shutdown();
                break;
            }
            // Shutdown is checked without a reconcile, so the release must come from the call
            // itself and `wake` stays empty. The tick that follows in the script shows that the
            // open activity was forgotten, as it would otherwise acquire again.
            if (step.event != Event::shutdown)
                wake = controller.reconcile(now);
            EXPECT_EQ(controller.held(), step.held);
            EXPECT_EQ(lock.state->running, step.held) << "the lock follows `held`";
            std::optional<int> wake_seconds;
            if (wake)
                wake_seconds = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::seconds>(*wake - start).count());
            // Comparing the optionals also catches a wake-up where none is expected, and a missing
            // one.
            EXPECT_EQ(wake_seconds, step.wake);
            // Taking the lines after every step ties an extra or missing line to the step that
            // caused it.
            EXPECT_EQ(m_lines->take(), step.lines);
        }
    }
}

TEST_F(KeepAwakeController, BackOffSeries) {
    // The delay starts at 5 s and doubles; the seventh would be 320 and is capped at 300.
    const int expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
    for (std::uint32_t attempts = 1; attempts <= 8; ++attempts)
        EXPECT_EQ(keep_awake::back_off(attempts).count(), expected[attempts - 1]) << attempts;
    EXPECT_EQ(keep_awake::back_off(17).count(), 300);
    // Uncapped doubling would overflow long before this count, so the cap must hold without
    // computing the full power.
    EXPECT_EQ(keep_awake::back_off(UINT32_MAX).count(), 300);
}

} // namespace
