#include "base/runtime.h"

#include <algorithm>

#include "base/log.h"
#include "base/thread.h"

namespace base::runtime {

struct Pool::Idle {
    std::condition_variable wake;
    std::function<void()> job;
};

Pool::Pool(Options options) : m_options(std::move(options)) {}

Pool::~Pool() {
    std::unique_lock lock(m_mutex);
    m_closing = true;
    for (Idle* idle : m_idle)
        idle->wake.notify_one();
    m_all_left.wait(lock, [this] { return m_workers == 0; });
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
    if (m_workers < m_options.max_workers) {
        start_worker(lock, std::move(job));
        return;
    }
    m_queue.push_back(std::move(job));
}

void Pool::start_worker(std::unique_lock<std::mutex>& lock, std::function<void()> first_job) {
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
        return;
    }
    --m_workers;
    m_queue.push_back(std::move(*slot));
    static const log::Target target("runtime");
    target.warn("No thread for a task ({}); {} task(s) wait for a worker", thread.error(),
                m_queue.size());
    if (m_workers == 0)
        m_all_left.notify_all();
}

void Pool::work(std::function<void()> job) {
    while (true) {
        job();
        job = nullptr; // release what the job held before waiting again

        std::unique_lock lock(m_mutex);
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
