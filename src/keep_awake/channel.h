#pragma once
// The keep-awake channel: unbounded, any number of senders, one receiver (the worker thread).
// A send never waits; once the receiver is gone every send fails and the message is dropped.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <variant>

namespace keep_awake {

struct ActivityBegun {};
struct ActivityEnded {};
struct Touch {};
struct SetEnabled {
    bool enabled;
};
// Asks the worker to release the inhibitor and end; it answers on `reply` when done.
struct Shutdown {
    std::promise<void> reply;
};

using Message = std::variant<ActivityBegun, ActivityEnded, Touch, SetEnabled, Shutdown>;

namespace detail {
struct ChannelState;
}

class Sender {
public:
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept;
    Sender& operator=(Sender other) noexcept;
    ~Sender();

    // Queues `message`; false (and the message dropped) when the receiver is gone.
    bool send(Message message) const;

private:
    friend struct Channel;
    explicit Sender(std::shared_ptr<detail::ChannelState> state);
    std::shared_ptr<detail::ChannelState> m_state;
};

class Receiver {
public:
    enum class Status { message, timed_out, disconnected };
    struct Received {
        Status status;
        std::optional<Message> message; // set when status is `message`
    };

    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Closes the channel: later sends fail, queued messages are dropped.
    ~Receiver() { close(); }
    void close();

    // Waits for the next message, until `deadline` when one is given (a deadline already past
    // times out at once unless a message is queued). `disconnected` once every sender is gone
    // and the queue is empty.
    Received receive(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    friend struct Channel;
    explicit Receiver(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChannelState> m_state;
};

struct Channel {
    Sender sender;
    Receiver receiver;

    static Channel create();
};

} // namespace keep_awake
