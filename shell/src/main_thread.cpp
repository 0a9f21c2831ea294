#include "shell/main_thread.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <glib.h>

namespace shell {
namespace {

std::atomic<std::thread::id> main_thread_id;

gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

} // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void abort_if_main_thread() {
    if (is_main_thread())
        std::abort(); // the main thread would wait on itself
}

void post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    // Always queued, also from the main thread; sources of one priority run in order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, nullptr);
}

} // namespace shell
