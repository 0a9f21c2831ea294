#include "shell/main_thread.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <glib.h>

namespace shell {
namespace {

std::atomic<std::thread::id> main_thread_id;

// Closures queued and not yet run or dropped. Once the loop has ended nothing runs them, so
// `end_main_thread_work` destroys their sources; each source's destroy notify frees its closure,
// which answers a waiting `run_on_main` caller with an empty result. Lock order: this mutex, then
// GLib's context lock (g_source_attach); GLib calls destroy notifies without its lock held.
struct PostedWork {
    std::mutex mutex;
    bool ended = false;
    std::set<GSource*> pending;
};

PostedWork& posted_work() {
    static PostedWork* instance = new PostedWork; // never destroyed: workers may post during exit
    return *instance;
}

struct Posted {
    std::function<void()> work;
    GSource* source = nullptr;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    // Moved out first: the closure runs once, and what it holds is released here, not later.
    std::function<void()> work = std::move(posted->work);
    work();
    return G_SOURCE_REMOVE;
}

// Called by GLib when the source is destroyed: after the closure ran, or unrun when it was
// dropped.
void release_posted(gpointer data) {
    std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
    {
        PostedWork& state = posted_work();
        std::lock_guard lock(state.mutex);
        state.pending.erase(posted->source);
    }
    posted.reset(); // outside the lock: an unrun closure's destructor answers its caller
}

} // namespace

void mark_main_thread() {
    main_thread_id = std::this_thread::get_id();
}

bool is_main_thread() {
    return main_thread_id.load() == std::this_thread::get_id();
}

void abort_if_main_thread() {
    if (is_main_thread())
        std::abort(); // the main thread would wait on itself
}

void post_to_main(std::function<void()> work) {
    PostedWork& state = posted_work();
    std::unique_lock lock(state.mutex);
    if (state.ended) {
        lock.unlock();
        work = nullptr; // dropped unrun: a waiting caller is answered empty
        return;
    }
    auto* posted = new Posted{std::move(work), g_idle_source_new()};
    // Always queued, also from the main thread; sources of one priority run in order.
    g_source_set_priority(posted->source, G_PRIORITY_DEFAULT);
    g_source_set_callback(posted->source, run_posted, posted, release_posted);
    state.pending.insert(posted->source);
    g_source_attach(posted->source, nullptr);
    g_source_unref(posted->source); // the context holds it until it is destroyed
}

void end_main_thread_work() {
    std::vector<GSource*> sources;
    {
        PostedWork& state = posted_work();
        std::lock_guard lock(state.mutex);
        state.ended = true;
        for (GSource* source : state.pending)
            sources.push_back(g_source_ref(source));
    }
    for (GSource* source : sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

} // namespace shell
