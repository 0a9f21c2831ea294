#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.h"

namespace {

using namespace std::chrono_literals;

// Tasks that block until the test lets them go, recording the order in which they started.
class Gate {
public:
    void enter(int id) {
        std::unique_lock lock(m_mutex);
        m_started.push_back(id);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // True once `count` tasks have started; gives up after a generous limit so a fault fails
    // the test instead of hanging it.
    bool wait_started(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_started.size() >= count; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::vector<int> started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_started;
    bool m_open = false;
};

void wait_until(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 20000 && !condition(); ++attempt)
        std::this_thread::sleep_for(1ms);
}

TEST(TaskRuntime, TasksSubmittedBackToBackToOneIdleWorkerBothStartAtOnce) {
    Gate gate; // declared first: the pool's destructor waits for the tasks that use it
    base::runtime::Pool pool({.name = "test-pool", .max_workers = 8});
    pool.submit([] {});
    wait_until([&] { return pool.idle() == 1; });
    ASSERT_EQ(pool.idle(), 1u);

    pool.submit([&] { gate.enter(1); });
    pool.submit([&] { gate.enter(2); });
    EXPECT_TRUE(gate.wait_started(2)) << "the second task waited behind the first";
    EXPECT_EQ(pool.workers(), 2u);
    gate.open();
}

TEST(TaskRuntime, BeyondTheBoundTasksWaitInOrderAndAllRun) {
    Gate gate;
    base::runtime::Pool pool({.name = "test-pool", .max_workers = 2});
    for (int id = 1; id <= 5; ++id)
        pool.submit([&gate, id] { gate.enter(id); });
    ASSERT_TRUE(gate.wait_started(2));
    EXPECT_EQ(pool.workers(), 2u);
    EXPECT_EQ(pool.queued(), 3u);

    gate.open();
    ASSERT_TRUE(gate.wait_started(5));
    // The queue hands out 3, 4, 5 in order, but two workers may record their starts the other
    // way round: only which tasks waited is certain.
    std::vector<int> started = gate.started();
    std::sort(started.begin(), started.begin() + 2);
    std::sort(started.begin() + 2, started.end());
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
    wait_until([&] { return pool.idle() == 2; });
    EXPECT_EQ(pool.workers(), 2u);
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(TaskRuntime, IdleWorkersLeave) {
    Gate gate;
    base::runtime::Pool pool({.name = "test-pool", .max_workers = 4, .idle_limit = 10ms});
    gate.open();
    pool.submit([&] { gate.enter(1); });
    pool.submit([&] { gate.enter(2); });
    ASSERT_TRUE(gate.wait_started(2));
    wait_until([&] { return pool.workers() == 0; });
    EXPECT_EQ(pool.workers(), 0u);
}

TEST(TaskRuntime, SharedPoolStartsBlockedTasksSideBySide) {
    // The shared pool outlives the test, so its tasks share ownership of the gate.
    auto gate = std::make_shared<Gate>();
    for (int id = 1; id <= 3; ++id)
        base::runtime::spawn([gate, id] { gate->enter(id); });
    EXPECT_TRUE(gate->wait_started(3));
    gate->open();
}

} // namespace

// A job without progress for a while (a call stuck on a share) stops counting against the bound:
// a queued job gets a worker beside it, up to the hard bound on threads, beyond which jobs wait
// until one ends. A job that keeps making progress, however long it runs, still counts.
TEST(TaskRuntime, StalledJobsLeaveTheirPlaceToQueuedOnesUpToTheBoundOnThreads) {
    Gate gate;
    std::atomic<bool> stop_marking{false};
    base::runtime::Pool pool(
        {.name = "test-pool", .max_workers = 1, .stall_after = 300ms, .stalled_workers = 2});
    // One long job that makes progress all along: nothing starts beside it.
    pool.submit([&] {
        while (!stop_marking) {
            base::runtime::mark_progress();
            std::this_thread::sleep_for(5ms);
        }
    });
    pool.submit([&gate] { gate.enter(1); });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(gate.started(), std::vector<int>{}) << "a job that makes progress counted as stalled";
    EXPECT_EQ(pool.stalled(), 0u);
    stop_marking = true;

    // Stalled jobs: each gets a worker beside it once the last stalls, up to three threads.
    ASSERT_TRUE(gate.wait_started(1));
    for (int id = 2; id <= 4; ++id)
        pool.submit([&gate, id] { gate.enter(id); });
    ASSERT_TRUE(gate.wait_started(3));
    wait_until([&] { return pool.stalled() == 3; });
    EXPECT_EQ(pool.workers(), 3u);
    EXPECT_EQ(pool.queued(), 1u);

    gate.open();
    ASSERT_TRUE(gate.wait_started(4));
}
