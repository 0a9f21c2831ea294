#pragma once
// The keep-awake channel's messages. The channel is base's message channel: unbounded, any
// number of senders, one receiver (the worker thread).

#include <future>
#include <variant>

#include "base/message_channel.h"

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

using Sender = base::MessageSender<Message>;
using Receiver = base::MessageReceiver<Message>;
using Channel = base::MessageChannel<Message>;

} // namespace keep_awake
