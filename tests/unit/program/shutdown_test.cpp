#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/log.h"
#include "program/shutdown.h"

using namespace std::chrono_literals;

namespace {

// Time moves only when the exit work sleeps; `on_sleep` lets a test act at a given moment.
class FakeClock final : public program::Clock {
public:
    std::chrono::steady_clock::time_point now() override { return m_now; }
    void sleep_for(std::chrono::milliseconds duration) override {
        // Both totals advance before the callback runs, so on_sleep receives the time slept so
        // far, this sleep included, and not the length of the last sleep.
        m_now += duration;
        m_slept += duration;
        if (on_sleep)
            on_sleep(m_slept);
    }
    std::chrono::milliseconds slept() const { return m_slept; }
    std::function<void(std::chrono::milliseconds)> on_sleep;

private:
    std::chrono::steady_clock::time_point m_now{};
    std::chrono::milliseconds m_slept{0};
};

class FakeTerminals final : public program::TerminalSessions {
public:
    std::unique_lock<std::mutex> lock_manager() override { return std::unique_lock(manager); }
    // The map iterates in key order, so ids come out sorted; the expected kill order "a", "b"
    // rests on that.
    std::vector<std::string> session_ids() override {
        std::vector<std::string> ids;
        for (auto& [id, alive] : sessions)
            ids.push_back(id);
        return ids;
    }
    // Only records the id. The session stays in the map until the test erases it, which is how a
    // session that outlives its kill is modelled.
    void kill(const std::string& id) override {
        EXPECT_FALSE(manager.try_lock()) << "kill runs under the manager lock";
        killed.push_back(id);
    }
    std::size_t session_count() override { return sessions.size(); }

    std::mutex manager;
    std::map<std::string, bool> sessions;
    std::vector<std::string> killed;
};

struct LogCapture {
    LogCapture() {
        // The callback holds `this`, so the destructor has to clear it before `warnings` goes
        // away.
        base::log::set_capture(
            [this](base::log::Level level, std::string_view target, std::string_view message) {
                if (level >= base::log::Level::warn)
                    warnings.push_back(std::string(target) + ": " + std::string(message));
            });
    }
    ~LogCapture() { base::log::set_capture(nullptr); }
    std::vector<std::string> warnings;
};

const std::string stream_warning =
    "kesh_zarariza_desktop_lib: Zozivud could not confirm streamed commands stopped before exit";

} // namespace

TEST(ExitHandler, NothingRegisteredMeansNoWaitAndNoWarning) {
    LogCapture log;
    FakeClock clock;
    FakeTerminals terminals;
    std::vector<std::string> order;
    program::ExitParticipants participants;
    participants.request_stream_stop = [&] {
        order.push_back("streams");
        return std::vector<program::CompletionReceiver>{};
    };
    participants.terminals = &terminals;
    participants.stop_keep_awake = [&] { order.push_back("keep-awake"); };
    participants.record_clean_exit = [&] {
        order.push_back("receipt");
        return true;
    };
    program::handle_exit(participants, clock);
    EXPECT_EQ(clock.slept(), 0ms);
    EXPECT_EQ(order, (std::vector<std::string>{"streams", "keep-awake", "receipt"}));
    EXPECT_TRUE(log.warnings.empty());
}

// Each id must be killed exactly once, however often the wait polls. Erasing "a" lowers the count
// from 2 to 1, never to 0, so the full 2000 ms pass.
TEST(ExitHandler, TerminalSessionsAreKilledAndWaitedForAtMostTwoSeconds) {
    LogCapture log;
    FakeClock clock;
    FakeTerminals terminals;
    terminals.sessions = {{"a", true}, {"b", true}};
    // Session "a" ends after 50 ms; "b" never does.
    clock.on_sleep = [&](std::chrono::milliseconds slept) {
        if (slept == 50ms)
            terminals.sessions.erase("a");
    };
    program::ExitParticipants participants;
    participants.terminals = &terminals;
    program::handle_exit(participants, clock);
    EXPECT_EQ(terminals.killed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(clock.slept(), 2000ms);
    EXPECT_TRUE(log.warnings.empty()); // sessions left at the deadline are passed over silently
}

TEST(ExitHandler, StreamConfirmationOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::optional<bool>> final_values; // set after 30 ms; nullopt: never finishes
        // The wait ends once every receiver holds a value, and false is a value too: {true, false}
        // ends at 30 ms, while {true, nullopt} runs to 3000 ms.
        std::chrono::milliseconds expected_wait;
        bool warns;
    } cases[] = {
        {"all stopped cleanly", {true, true}, 30ms, false},
        {"one stopped uncleanly warns without waiting for the deadline", {true, false}, 30ms, true},
        {"one still running warns at the deadline", {true, std::nullopt}, 3000ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeClock clock;
        std::vector<base::WatchSender<std::optional<bool>>> senders;
        std::vector<program::CompletionReceiver> receivers;
        for (std::size_t i = 0; i < c.final_values.size(); ++i) {
            auto [sender, receiver] = base::watch_channel<std::optional<bool>>(std::nullopt);
            // Keeping the senders alive through handle_exit makes the third case a sender that
            // stays silent, not one that was dropped.
            senders.push_back(std::move(sender));
            receivers.push_back(receiver);
        }
        clock.on_sleep = [&](std::chrono::milliseconds slept) {
            if (slept == 30ms)
                for (std::size_t i = 0; i < senders.size(); ++i)
                    if (c.final_values[i])
                        senders[i].send(c.final_values[i]);
        };
        program::ExitParticipants participants;
        participants.request_stream_stop = [&] { return receivers; };
        program::handle_exit(participants, clock);
        EXPECT_EQ(clock.slept(), c.expected_wait);
        EXPECT_EQ(log.warnings,
                  c.warns ? std::vector<std::string>{stream_warning} : std::vector<std::string>{});
    }
}

// The other hooks stay unset, so handle_exit must accept empty ones, and the receipt warning must
// be the only one.
TEST(ExitHandler, UnwritableReceiptIsLogged) {
    LogCapture log;
    FakeClock clock;
    program::ExitParticipants participants;
    participants.record_clean_exit = [] { return false; };
    program::handle_exit(participants, clock);
    EXPECT_EQ(log.warnings,
              std::vector<std::string>{"kesh_zarariza_desktop_lib::lifecycle_diagnostics: Native "
                                       "lifecycle receipt could not record a clean exit"});
}
