/*
 * Carries messages from senders to one receiver through a queue that both ends share under a
 * single mutex. The sender count tells the receiver when nothing more can come, and receiver_open
 * tells senders when their messages would no longer be taken.
 */
#include "keep_awake/channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace keep_awake {
namespace detail {

struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Message> queue;
    std::size_t senders = 0;
    bool receiver_open = true;
};

} // namespace detail

Sender::Sender(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
}

Sender::Sender(const Sender& other) : Sender(other.m_state) {}

// Takes over the source's place in the count, which therefore stays unchanged; the source keeps no
// state, so its send returns false.
Sender::Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}

// The by-value parameter leaves with the old state, and its destructor gives up that place in the
// count.
Sender& Sender::operator=(Sender other) noexcept {
    std::swap(m_state, other.m_state);
    return *this;
}

Sender::~Sender() {
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    if (--m_state->senders == 0)
        m_state->ready.notify_all();
}

bool Sender::send(Message message) const {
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

void Receiver::close() {
    if (!m_state)
        return;
    std::deque<Message> dropped;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_open = false;
    dropped.swap(m_state->queue);
    // `dropped` dies after the lock is released (declared first): a dropped Shutdown breaks
    // its promise, which wakes whoever waits for the reply.
}

Receiver::Received
Receiver::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(m_state->mutex);
    auto has_news = [&] { return !m_state->queue.empty() || m_state->senders == 0; };
    if (deadline) {
        if (!m_state->ready.wait_until(lock, *deadline, has_news))
            return {Status::timed_out, std::nullopt};
    } else {
        m_state->ready.wait(lock, has_news);
    }
    // An empty queue here means that no sender is left. Queued messages come first: with 2 queued
    // and 0 senders, two calls return messages and the third reports disconnected.
    if (m_state->queue.empty())
        return {Status::disconnected, std::nullopt};
    Received received{Status::message, std::move(m_state->queue.front())};
    m_state->queue.pop_front();
    return received;
}

Channel Channel::create() {
    auto state = std::make_shared<detail::ChannelState>();
    return Channel{Sender(state), Receiver(state)};
}

} // namespace keep_awake
