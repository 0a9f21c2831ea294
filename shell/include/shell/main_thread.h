#pragma once
// The main (GTK) thread: workers hand it work and may wait for the answer. The main thread
// never waits on a worker, and nothing waits for the main thread while holding a program lock.

#include <functional>
#include <future>
#include <optional>

namespace shell {

// Records the calling thread as the main thread. Called once, before the event loop starts.
void mark_main_thread();
bool is_main_thread();

// Queues `work` to run on the main thread and returns at once (any thread). Work that can no
// longer run (posted after `end_main_thread_work`, or still queued then) is destroyed unrun.
void post_to_main(std::function<void()> work);

// Called on the main thread once its event loop has ended: every closure still queued is
// destroyed unrun, and so is every later one, so nobody waits for a loop that is gone.
void end_main_thread_work();

// Runs `work` on the main thread and waits for its result. Never call it from the main thread
// (that would wait on itself): doing so is a broken invariant and aborts. If the event loop is
// gone before the work runs, the result is empty.
template <class T> std::optional<T> run_on_main(std::function<T()> work);

// Implementation: the work runs inside a shared state the caller waits on.
void abort_if_main_thread();

template <class T> std::optional<T> run_on_main(std::function<T()> work) {
    abort_if_main_thread();
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    struct Guard {
        std::shared_ptr<std::promise<std::optional<T>>> promise;
        bool done = false;
        ~Guard() {
            if (!done)
                promise->set_value(std::nullopt); // dropped unrun at exit
        }
    };
    // Built in place: a temporary Guard's destructor would answer the caller at once.
    auto guard = std::make_shared<Guard>();
    guard->promise = promise;
    post_to_main([guard, work = std::move(work)] {
        guard->promise->set_value(work());
        guard->done = true;
    });
    guard.reset();
    return future.get();
}

} // namespace shell
