#pragma once
// The task runtime: plain threads. Tasks may block (a stream command's task lives as long as its
// command), so a task never waits behind another while the pool may grow: an idle worker takes
// exactly one task, and a task that finds no idle worker gets a new one, up to the pool's bound.
// Beyond the bound (or when the system refuses a thread) tasks wait in a queue, in order, for the
// next worker that frees up. Idle workers leave after a while. Blocking file and dialog work has
// its own pool.
//
// A pool can also tell a stalled job from a long one: a job that made no progress for a while (a
// call stuck in the kernel on a share that stopped answering) no longer counts against the bound,
// and a queued job gets a worker of its own beside it, up to a second, hard bound on threads. A
// job makes progress when it starts and whenever it calls mark_progress().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace base::runtime {

// Starts `task` on a worker thread of the shared task pool and returns at once.
void spawn(std::function<void()> task);

// Starts `work` on a thread of the blocking pool and returns at once.
void spawn_blocking(std::function<void()> work);

// Tells the pool running the calling job that it made progress (a read call answered); nothing
// outside a pool's job.
void mark_progress();

// A pool of detached worker threads with a bound. The shared pools are two of these; tests build
// their own with a small bound. A pool must outlive its workers: the shared ones live until the
// process ends, and a test's pool waits for its workers in `~Pool`.
class Pool {
public:
    struct Options {
        std::string name;
        std::size_t max_workers = 256;
        std::size_t stack_size = 2 * 1024 * 1024;
        std::chrono::milliseconds idle_limit = std::chrono::seconds(10);
        // Zero: every running job counts against max_workers. Otherwise a job without progress
        // for this long does not, and up to `stalled_workers` more threads may run beside it.
        std::chrono::milliseconds stall_after{0};
        std::size_t stalled_workers = 0;
    };

    explicit Pool(Options options);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Waits until every worker has left; queued jobs still run first.
    ~Pool();

    void submit(std::function<void()> job);

    std::size_t workers() const;
    std::size_t idle() const;
    std::size_t queued() const;
    // Running jobs that made no progress for `stall_after`.
    std::size_t stalled() const;

    struct Busy;

private:
    struct Idle;
    using Clock = std::chrono::steady_clock;

    // False when the system refused a thread: the job then waits in the queue.
    bool start_worker(std::unique_lock<std::mutex>& lock, std::function<void()> first_job);
    void work(std::function<void()> job);
    // Whether another worker may start now. The caller holds the mutex.
    bool room_for_worker(Clock::time_point now) const;
    std::size_t stalled_locked(Clock::time_point now) const;
    // While jobs are queued and some run: starts a worker beside each job that stalls.
    void watch_stalls();

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_all_left;
    // Workers waiting for a job, each with its own slot, so that a submitted job is handed to
    // exactly one of them and no second job can count on the same worker.
    std::deque<Idle*> m_idle;
    std::deque<std::function<void()>> m_queue;
    // The workers running a job.
    std::vector<Busy*> m_busy;
    std::condition_variable m_stall_check;
    std::size_t m_workers = 0;
    bool m_watching = false;
    bool m_closing = false;
};

} // namespace base::runtime
