#pragma once
// The exit work, in its fixed order and with its fixed time limits: ask every streamed command
// to stop, end the terminal sessions (up to 2 s), confirm the streamed commands stopped (up to
// 3 s), stop keep-awake (up to 1 s), let an update installation under way end (up to 2 s, then
// its partial file is removed) and record a clean exit. An exit is never vetoed.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/watch.h"

namespace program {

// A streamed command's completion: empty while it runs, true once it stopped cleanly, false
// when its stop could not be confirmed.
using CompletionReceiver = base::WatchReceiver<std::optional<bool>>;

// The terminal sessions, as the exit work sees them. The manager's lock is held for the whole
// terminal step; the session map's lock only briefly inside it (manager before sessions).
class TerminalSessions {
public:
    virtual ~TerminalSessions() = default;
    virtual std::unique_lock<std::mutex> lock_manager() = 0;
    virtual std::vector<std::string> session_ids() = 0;
    virtual void kill(const std::string& id) = 0;
    virtual std::size_t session_count() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

Clock& real_clock();

// What is registered when the exit comes; an absent participant's step does nothing.
struct ExitParticipants {
    // Sends the stop request "application_exit" to every streamed command without waiting and
    // returns one completion receiver per command.
    std::function<std::vector<CompletionReceiver>()> request_stream_stop;
    TerminalSessions* terminals = nullptr;
    // Sends keep-awake its shutdown and waits up to 1 s for the answer.
    std::function<void()> stop_keep_awake;
    // Waits a bounded time for an update installation under way, then removes its partial file.
    std::function<void()> abandon_update_installation;
    // Records the clean exit in the lifecycle receipt; false when it could not be written.
    std::function<bool()> record_clean_exit;
};

inline constexpr std::chrono::milliseconds poll_interval{10};
inline constexpr std::chrono::seconds terminal_deadline{2};
inline constexpr std::chrono::seconds stream_deadline{3};
inline constexpr std::chrono::seconds installation_deadline{2};

void handle_exit(const ExitParticipants& participants, Clock& clock = real_clock());

} // namespace program
