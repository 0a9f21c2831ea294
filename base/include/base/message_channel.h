#pragma once
// Message channels: unbounded, any number of senders, one receiver (usually a worker thread). A
// send never waits; once the receiver is gone every send fails and the message is dropped.
// Unlike a watch channel (base/watch.h), which keeps only the latest value, every message is
// delivered, in the order sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

namespace detail {
template <class T> struct MessageChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_open = true;
};
} // namespace detail

template <class T> class MessageReceiver;
template <class T> struct MessageChannel;

template <class T> class MessageSender {
public:
    MessageSender(const MessageSender& other) : MessageSender(other.m_state) {}
    MessageSender(MessageSender&& other) noexcept : m_state(std::move(other.m_state)) {}
    MessageSender& operator=(MessageSender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~MessageSender() {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0)
            m_state->ready.notify_all();
    }

    // Queues `message`; false (and the message dropped) when the receiver is gone.
    bool send(T message) const {
        if (!m_state)
            return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_open)
                return false;
            m_state->queue.push_back(std::move(message));
        }
        m_state->ready.notify_one();
        return true;
    }

private:
    friend struct MessageChannel<T>;
    explicit MessageSender(std::shared_ptr<detail::MessageChannelState<T>> state)
        : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::MessageChannelState<T>> m_state;
};

template <class T> class MessageReceiver {
public:
    enum class Status { message, timed_out, disconnected };
    struct Received {
        Status status;
        std::optional<T> message; // set when status is `message`
    };

    MessageReceiver(MessageReceiver&& other) noexcept = default;
    MessageReceiver& operator=(MessageReceiver&& other) noexcept = default;
    MessageReceiver(const MessageReceiver&) = delete;
    MessageReceiver& operator=(const MessageReceiver&) = delete;
    // Closes the channel: later sends fail, queued messages are dropped.
    ~MessageReceiver() { close(); }

    void close() {
        if (!m_state)
            return;
        std::deque<T> dropped;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_open = false;
        dropped.swap(m_state->queue);
        // `dropped` dies after the lock is released (declared first): a dropped message that
        // holds a promise breaks it, which wakes whoever waits for the reply.
    }

    // Waits for the next message, until `deadline` when one is given (a deadline already past
    // times out at once unless a message is queued). `disconnected` once every sender is gone
    // and the queue is empty.
    Received receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(m_state->mutex);
        auto has_news = [&] { return !m_state->queue.empty() || m_state->senders == 0; };
        if (deadline) {
            if (!m_state->ready.wait_until(lock, *deadline, has_news))
                return {Status::timed_out, std::nullopt};
        } else {
            m_state->ready.wait(lock, has_news);
        }
        if (m_state->queue.empty())
            return {Status::disconnected, std::nullopt};
        Received received{Status::message, std::nullopt};
        received.message.emplace(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return received;
    }

private:
    friend struct MessageChannel<T>;
    explicit MessageReceiver(std::shared_ptr<detail::MessageChannelState<T>> state)
        : m_state(std::move(state)) {}
    std::shared_ptr<detail::MessageChannelState<T>> m_state;
};

template <class T> struct MessageChannel {
    MessageSender<T> sender;
    MessageReceiver<T> receiver;

    static MessageChannel create() {
        auto state = std::make_shared<detail::MessageChannelState<T>>();
        return MessageChannel{MessageSender<T>(state), MessageReceiver<T>(state)};
    }
};

} // namespace base
