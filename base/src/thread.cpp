/*
 * Runs a function on a named POSIX thread and makes one handle responsible for ending it. `spawn`
 * packs the name and body into a heap block that `thread_main` unpacks on the new thread. A
 * joinable handle has to go through `join` or `detach` before it is destroyed or assigned over,
 * because the process aborts otherwise. Moving passes that duty on.
 */
#include "base/thread.h"

#include <cstdlib>
#include <memory>

#include "base/os_error.h"

namespace base {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    // Linux allows 16 bytes for a thread name including the terminator and rejects longer ones,
    // hence the cut to 15.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

} // namespace

Thread::Thread(Thread&& other) noexcept : m_handle(other.m_handle), m_joinable(other.m_joinable) {
    other.m_joinable = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (m_joinable)
            std::abort();
        m_handle = other.m_handle;
        m_joinable = other.m_joinable;
        other.m_joinable = false;
    }
    return *this;
}

Thread::~Thread() {
    if (m_joinable)
        std::abort();
}

Result<Thread> Thread::spawn(std::string name, std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes))
        return os_error(error);
    if (int error = pthread_attr_setstacksize(&attributes, stack_size)) {
        pthread_attr_destroy(&attributes);
        return os_error(error);
    }
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    Thread thread;
    int error = pthread_create(&thread.m_handle, &attributes, thread_main, start.get());
    pthread_attr_destroy(&attributes);
    // On failure no thread took the block, so `start` still owns it and frees it on return.
    if (error)
        return os_error(error);
    start.release(); // now owned by the new thread
    thread.m_joinable = true;
    return thread;
}

void Thread::join() {
    if (!m_joinable)
        std::abort();
    pthread_join(m_handle, nullptr);
    m_joinable = false;
}

void Thread::detach() {
    if (!m_joinable)
        std::abort();
    pthread_detach(m_handle);
    m_joinable = false;
}

} // namespace base
