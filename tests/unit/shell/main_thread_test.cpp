// Main-thread hand-off over a plain GLib loop: no display is needed. The ended state is
// process-wide, so the whole life of the loop is one test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <glib.h>

#include "shell/main_thread.h"

namespace {

// Iterates the default context on this (the main) thread until `done` is set by a worker.
void iterate_until(const std::atomic<bool>& done) {
    while (!done.load())
        g_main_context_iteration(nullptr, TRUE);
}

// Waits, without running anything, until a posted closure is queued on the default context.
void wait_until_queued() {
    while (!g_main_context_pending(nullptr))
        std::this_thread::yield();
}

} // namespace

TEST(MainThread, ClosuresRunWhileTheLoopLivesAndAreDroppedOnceItEnded) {
    shell::mark_main_thread();

    // While the loop runs, a worker's round trip runs on the main thread and gets its answer.
    {
        std::atomic<bool> done = false;
        std::optional<bool> answer;
        std::thread worker([&] {
            answer = shell::run_on_main<bool>([] { return shell::is_main_thread(); });
            done = true;
            g_main_context_wakeup(nullptr);
        });
        iterate_until(done);
        worker.join();
        EXPECT_EQ(answer, std::optional<bool>(true));
    }

    // Closures still queued when the loop ends are freed unrun, and a caller waiting on one is
    // answered empty instead of waiting forever.
    std::optional<std::optional<int>> waiting_answer;
    std::thread waiting([&] { waiting_answer = shell::run_on_main<int>([] { return 1; }); });
    wait_until_queued(); // the worker's closure: nothing else is queued yet
    auto held = std::make_shared<int>(0);
    bool queued_ran = false;
    shell::post_to_main([held, &queued_ran] { queued_ran = true; });
    shell::end_main_thread_work();
    waiting.join();
    ASSERT_TRUE(waiting_answer.has_value());
    EXPECT_EQ(*waiting_answer, std::nullopt);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(held.use_count(), 1) << "the unrun closure must be freed";

    // After the end, work is dropped at once.
    std::optional<std::optional<int>> late_answer;
    std::thread late([&] { late_answer = shell::run_on_main<int>([] { return 2; }); });
    late.join();
    ASSERT_TRUE(late_answer.has_value());
    EXPECT_EQ(*late_answer, std::nullopt);
    shell::post_to_main([held] {});
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "nothing is left to run";
}
