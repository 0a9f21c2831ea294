#include "base/runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/thread.h"

namespace base::runtime {
namespace {

// A pool that starts a new worker whenever no worker is idle; workers idle for longer than
// `idle_limit` end. Workers are detached: the process ends them at exit.
class ElasticPool {
public:
    explicit ElasticPool(const char* name) : m_name(name) {}

    void submit(std::function<void()> job) {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_idle > 0) {
            m_wake.notify_one();
            return;
        }
        ++m_workers;
        lock.unlock();
        auto thread = Thread::spawn(m_name, 2 * 1024 * 1024, [this] { work(); });
        if (!thread)
            std::abort(); // no thread for a task: nothing can answer it
        thread->detach();
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        while (true) {
            if (m_jobs.empty()) {
                ++m_idle;
                bool woke = m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return !m_jobs.empty(); });
                --m_idle;
                if (!woke) {
                    --m_workers;
                    return;
                }
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr; // release what the job held before waiting again
            lock.lock();
        }
    }

    const char* m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    unsigned m_idle = 0;
    unsigned m_workers = 0;
};

ElasticPool& task_pool() {
    static auto* pool = new ElasticPool("kesh-worker"); // lives until the process ends
    return *pool;
}

ElasticPool& blocking_pool() {
    static auto* pool = new ElasticPool("kesh-blocking");
    return *pool;
}

} // namespace

void spawn(std::function<void()> task) { task_pool().submit(std::move(task)); }

void spawn_blocking(std::function<void()> work) { blocking_pool().submit(std::move(work)); }

} // namespace base::runtime
