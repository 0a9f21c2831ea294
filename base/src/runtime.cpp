#include "base/runtime.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "base/thread.h"

namespace base::runtime {

struct Pool::Idle {
    std::condition_variable wake;
    std::function<void()> job;
};

// A worker running a job, with when that job last made progress.
struct Pool::Busy {
    std::atomic<Clock::rep> progress{0};

    void mark() { progress.store(Clock::now().time_since_epoch().count()); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(progress.load())); }
};

namespace {

thread_local Pool::Busy* current_job = nullptr;

} // namespace

void mark_progress() {
    if (current_job)
        current_job->mark();
}

Pool::Pool(Options options) : m_options(std::move(options)) {}

Pool::~Pool() {
    std::unique_lock lock(m_mutex);
    m_closing = true;
    for (Idle* idle : m_idle)
        idle->wake.notify_one();
    m_stall_check.notify_all();
    m_all_left.wait(lock, [this] { return m_workers == 0 && !m_watching; });
}

std::size_t Pool::stalled_locked(Clock::time_point now) const {
    if (m_options.stall_after.count() == 0)
        return 0;
    return static_cast<std::size_t>(std::count_if(m_busy.begin(), m_busy.end(), [&](Busy* busy) {
        return busy->last() + m_options.stall_after <= now;
    }));
}

std::size_t Pool::stalled() const {
    std::lock_guard lock(m_mutex);
    return stalled_locked(Clock::now());
}

bool Pool::room_for_worker(Clock::time_point now) const {
    if (m_workers < m_options.max_workers)
        return true;
    if (m_workers >= m_options.max_workers + m_options.stalled_workers)
        return false;
    return m_workers - stalled_locked(now) < m_options.max_workers;
}

void Pool::watch_stalls() {
    std::unique_lock lock(m_mutex);
    while (!m_closing && !m_queue.empty()) {
        const auto now = Clock::now();
        if (m_idle.empty() && room_for_worker(now)) {
            auto job = std::move(m_queue.front());
            m_queue.pop_front();
            if (start_worker(lock, std::move(job)))
                continue;
        }
        // Next when the first running job that has not stalled yet would, or a while from now.
        auto next = now + m_options.stall_after;
        for (Busy* busy : m_busy) {
            const auto due = busy->last() + m_options.stall_after;
            if (due > now)
                next = std::min(next, due);
        }
        m_stall_check.wait_until(lock, next);
    }
    m_watching = false;
    m_all_left.notify_all();
}

std::size_t Pool::workers() const {
    std::lock_guard lock(m_mutex);
    return m_workers;
}

std::size_t Pool::idle() const {
    std::lock_guard lock(m_mutex);
    return m_idle.size();
}

std::size_t Pool::queued() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

void Pool::submit(std::function<void()> job) {
    std::unique_lock lock(m_mutex);
    if (!m_idle.empty()) {
        Idle* idle = m_idle.front();
        m_idle.pop_front();
        idle->job = std::move(job);
        idle->wake.notify_one();
        return;
    }
    if (room_for_worker(Clock::now())) {
        start_worker(lock, std::move(job));
        return;
    }
    m_queue.push_back(std::move(job));
    if (m_options.stall_after.count() == 0 || m_watching)
        return;
    // Small: it only counts and starts workers (and may log that it could not).
    auto watch = Thread::spawn(m_options.name, 256 * 1024, [this] { watch_stalls(); });
    if (watch) {
        m_watching = true;
        watch->detach();
    }
}

bool Pool::start_worker(std::unique_lock<std::mutex>& lock, std::function<void()> first_job) {
    ++m_workers;
    // The job travels through a shared slot so that it stays here when the system refuses a
    // thread: then it waits in the queue for a worker that frees up instead of being lost.
    auto slot = std::make_shared<std::function<void()>>(std::move(first_job));
    lock.unlock();
    auto thread = Thread::spawn(m_options.name, m_options.stack_size,
                                [this, slot] { work(std::move(*slot)); });
    lock.lock();
    if (thread) {
        thread->detach();
        return true;
    }
    --m_workers;
    m_queue.push_back(std::move(*slot));
    static const log::Target target("runtime");
    target.warn("No thread for a task ({}); {} task(s) wait for a worker", thread.error(),
                m_queue.size());
    if (m_workers == 0)
        m_all_left.notify_all();
    return false;
}

void Pool::work(std::function<void()> job) {
    Busy busy;
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            busy.mark();
            m_busy.push_back(&busy);
        }
        current_job = &busy;
        job();
        current_job = nullptr;
        job = nullptr; // release what the job held before waiting again

        std::unique_lock lock(m_mutex);
        m_busy.erase(std::find(m_busy.begin(), m_busy.end(), &busy));
        // A stalled job that came back may leave more workers making progress than the bound:
        // this one leaves rather than take more work.
        if (m_workers - stalled_locked(Clock::now()) > m_options.max_workers) {
            --m_workers;
            m_all_left.notify_all();
            return;
        }
        if (!m_queue.empty()) {
            job = std::move(m_queue.front());
            m_queue.pop_front();
            continue;
        }
        if (m_closing) {
            --m_workers;
            m_all_left.notify_all();
            return;
        }
        Idle idle;
        m_idle.push_back(&idle);
        idle.wake.wait_for(lock, m_options.idle_limit, [&] { return idle.job || m_closing; });
        if (!idle.job) {
            // Timed out or closing: nobody handed this worker a job, so it is still listed.
            m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &idle));
            --m_workers;
            m_all_left.notify_all();
            return;
        }
        job = std::move(idle.job);
    }
}

namespace {

Pool& task_pool() {
    static auto* pool = new Pool({.name = "kesh-worker"}); // lives until the process ends
    return *pool;
}

Pool& blocking_pool() {
    static auto* pool = new Pool({.name = "kesh-blocking"});
    return *pool;
}

} // namespace

void spawn(std::function<void()> task) {
    task_pool().submit(std::move(task));
}

void spawn_blocking(std::function<void()> work) {
    blocking_pool().submit(std::move(work));
}

} // namespace base::runtime
