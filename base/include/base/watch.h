/*
 * Shares one mutex-guarded value between threads; both channel ends hold the same state through a
 * shared_ptr. Sending overwrites the value, raises a version count and wakes the waiters, so
 * values sent between two reads are lost. The caller keeps the version it last saw and passes it
 * to wait_change. Destroying the sender closes the channel, but the last value stays readable.
 */
#pragma once
// Watch channels: one sender, any number of receivers, holding only the latest value. A
// receiver can look at the value now, or wait for a change with a deadline.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace base {

template <class T> class WatchState {
public:
    explicit WatchState(T initial) : m_value(std::move(initial)) {}

    void set(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_value = std::move(value);
            ++m_version;
        }
        // Notified after the lock is released, so a woken waiter need not block on the mutex
        // again.
        m_changed.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    // Waits until the version differs from `seen` or the sender closed, up to `deadline`.
    // Returns the current version.
    std::uint64_t wait_change(std::uint64_t seen,
                              std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping: with `seen` 3 and version 5 it returns 5 at
        // once. A timeout and a close can both return `seen`; once closed it no longer waits, so
        // loops must check closed().
        m_changed.wait_until(lock, deadline, [&] { return m_version != seen || m_closed; });
        return m_version;
    }
    std::uint64_t version() const {
        std::lock_guard lock(m_mutex);
        return m_version;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    T m_value;
    // Starts at 0 for the initial value, so waiting with `seen` 0 waits for the first send.
    std::uint64_t m_version = 0;
    bool m_closed = false;
};

template <class T> class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : m_state(std::move(state)) {}
    T get() const { return m_state->get(); }
    bool sender_closed() const { return m_state->closed(); }
    // Locks separately from get(): read the version first, so that a send in between is reported
    // again rather than missed.
    std::uint64_t version() const { return m_state->version(); }
    std::uint64_t wait_change(std::uint64_t seen,
                              std::chrono::steady_clock::time_point deadline) const {
        return m_state->wait_change(seen, deadline);
    }

private:
    std::shared_ptr<WatchState<T>> m_state;
};

template <class T> class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<WatchState<T>> state) : m_state(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;
    ~WatchSender() {
        // Null after a move, so only the sender that still holds the state closes it.
        if (m_state)
            m_state->close();
    }
    void send(T value) const { m_state->set(std::move(value)); }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_state); }

private:
    std::shared_ptr<WatchState<T>> m_state;
};

template <class T> std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

} // namespace base
