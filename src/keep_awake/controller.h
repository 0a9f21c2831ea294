#pragma once
// The keep-awake controller: decides, from the activity it is told about and the instants it is
// given, when the idle inhibitor should be held, and paces retries after failures. It is owned
// by the "keep-awake" worker thread alone and never reads a clock itself, so its timing can be
// driven by any sequence of instants.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/log.h"
#include "base/result.h"
#include "keep_awake/channel.h"

namespace keep_awake {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The inhibitor as the controller sees it. `acquire` starts and confirms an inhibitor or fails
// with a reason; `release` ends it; `is_running` answers, without waiting, whether the acquired
// inhibitor still runs.
template <class Lock>
concept SleepLock = requires(Lock& lock) {
    { lock.acquire() } -> std::same_as<base::Result<void>>;
    { lock.release() } -> std::same_as<void>;
    { lock.is_running() } -> std::same_as<bool>;
};

inline constexpr std::chrono::seconds idle_timeout{300};
inline constexpr std::chrono::seconds held_check_interval{30};

// The wait before the next attempt after `attempts` consecutive failures (at least 1):
// 5, 10, 20, 40, 80, 160 s, then 300 s.
inline std::chrono::seconds back_off(std::uint32_t attempts) {
    std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
    return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{5} << exponent, 300));
}

// Log target "kesh_zarariza_desktop_lib::keep_awake".
const base::log::Target& log_target();

template <SleepLock Lock> class Controller {
public:
    explicit Controller(Lock lock) : m_lock(std::move(lock)) {}

    void activity_begun(Instant now) {
        ++m_activities;
        m_last_activity = now;
    }

    void activity_ended(Instant now) {
        if (m_activities > 0)
            --m_activities;
        m_last_activity = now;
    }

    void touch(Instant now) { m_last_activity = now; }

    // The last activity is kept while turned off, so turning it back on within the idle time
    // acquires again at once.
    void set_enabled(bool enabled) {
        if (enabled == m_enabled)
            return;
        m_enabled = enabled;
        if (!enabled && m_held) {
            m_lock.release();
            m_held = false;
            log_target().info("Zozivud keep-awake released because it was turned off");
        }
    }

    // Applies any message but Shutdown, which the worker handles itself.
    void handle(const Message& message, Instant now) {
        if (std::holds_alternative<ActivityBegun>(message))
            activity_begun(now);
        else if (std::holds_alternative<ActivityEnded>(message))
            activity_ended(now);
        else if (std::holds_alternative<Touch>(message))
            touch(now);
        else if (const auto* set = std::get_if<SetEnabled>(&message))
            set_enabled(set->enabled);
    }

    std::optional<Instant> idle_deadline() const {
        if (m_activities == 0 && m_last_activity)
            return *m_last_activity + idle_timeout;
        return std::nullopt;
    }

    // Brings the inhibitor in line with the demand at `now`; answers when to look again.
    std::optional<Instant> reconcile(Instant now) {
        std::optional<Instant> deadline = idle_deadline();
        bool wanted = m_enabled && (m_activities > 0 || (deadline && now < *deadline));
        if (!wanted) {
            if (m_held) {
                m_lock.release();
                m_held = false;
                log_target().info("Zozivud keep-awake released after Agent activity ended");
            }
            m_attempts = 0;
            m_retry_at.reset();
            return std::nullopt;
        }

        if (m_held && !m_lock.is_running()) {
            m_lock.release();
            m_held = false;
            auto delay = schedule_retry(now);
            log_target().warn("Zozivud keep-awake lost (lock_exited); attempt {}, retrying in {}s",
                              m_attempts, delay.count());
        }

        if (!m_held && (!m_retry_at || now >= *m_retry_at)) {
            base::Result<void> acquired = m_lock.acquire();
            if (acquired) {
                m_held = true;
                m_attempts = 0;
                m_retry_at.reset();
                log_target().info("Zozivud keep-awake acquired for Agent activity");
            } else {
                auto delay = schedule_retry(now);
                log_target().warn(
                    "Zozivud keep-awake unavailable ({}); attempt {}, retrying in {}s",
                    acquired.error(), m_attempts, delay.count());
            }
        }

        std::optional<Instant> wake = deadline;
        auto earliest = [&](Instant candidate) {
            if (!wake || candidate < *wake)
                wake = candidate;
        };
        if (m_held)
            earliest(now + held_check_interval);
        else if (m_retry_at)
            earliest(*m_retry_at);
        return wake;
    }

    void shutdown() {
        if (m_held) {
            m_lock.release();
            m_held = false;
            log_target().info("Zozivud keep-awake released at exit");
        }
        m_activities = 0;
        m_last_activity.reset();
        m_retry_at.reset();
    }

    bool held() const { return m_held; }
    bool enabled() const { return m_enabled; }
    std::size_t activities() const { return m_activities; }
    std::uint32_t attempts() const { return m_attempts; }
    std::optional<Instant> retry_at() const { return m_retry_at; }
    std::optional<Instant> last_activity() const { return m_last_activity; }
    Lock& lock() { return m_lock; }

private:
    std::chrono::seconds schedule_retry(Instant now) {
        if (m_attempts < UINT32_MAX)
            ++m_attempts;
        std::chrono::seconds delay = back_off(m_attempts);
        m_retry_at = now + delay;
        return delay;
    }

    std::optional<Instant> m_last_activity;
    std::optional<Instant> m_retry_at;
    std::size_t m_activities = 0;
    std::uint32_t m_attempts = 0;
    Lock m_lock;
    bool m_held = false;
    bool m_enabled = true;
};

// The worker thread's loop: waits for messages (at most until the controller's next wake-up
// time), hands them to the controller with the instant they were taken, and ends on Shutdown
// (answering it once the inhibitor is released) or when every sender is gone.
template <SleepLock Lock> void run_worker(Controller<Lock>& controller, Receiver receiver) {
    std::optional<Instant> wake;
    for (;;) {
        Receiver::Received received = receiver.receive(wake);
        if (received.status == Receiver::Status::disconnected) {
            controller.shutdown();
            return;
        }
        Instant now = Clock::now();
        if (received.status == Receiver::Status::message) {
            if (auto* shutdown = std::get_if<Shutdown>(&*received.message)) {
                controller.shutdown();
                // Closed first, so that once the reply is seen every later send fails.
                receiver.close();
                shutdown->reply.set_value();
                return;
            }
            controller.handle(*received.message, now);
        }
        wake = controller.reconcile(now);
    }
}

} // namespace keep_awake
