#pragma once
// Threads with an explicit stack size and name (std::thread offers neither).

#include <cstddef>
#include <functional>
#include <string>

#include <pthread.h>

#include "base/result.h"

namespace base {

class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread still joinable at destruction is a broken invariant: abort.
    ~Thread();

    // Starts `body` on a new thread with `stack_size` bytes of stack. `name` is shown by the
    // system's tools (at most 15 bytes are kept).
    static Result<Thread> spawn(std::string name, std::size_t stack_size,
                                std::function<void()> body);

    bool joinable() const { return m_joinable; }
    void join();
    void detach();

private:
    pthread_t m_handle{};
    bool m_joinable = false;
};

} // namespace base
