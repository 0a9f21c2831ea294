#include "local_files/read_turns.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace local_files {

struct ReadTurns::State {
    struct Waiting {
        Holder holder;
        Wanted wanted;
        bool still_wanted() const { return !wanted || wanted(); }
    };

    mutable std::mutex mutex;
    std::size_t free = 0;
    // Turns taken back while none was free: the next ones released go to them, not to the next
    // in line.
    std::size_t owed = 0;
    std::deque<Waiting> waiting;
    Start start;

    // A turn comes free: to what it is owed to, or to the next holder that still wants one (the
    // caller starts it, outside the lock), or back to the free ones. Those that no longer want
    // one go to `dropped`, to be let go outside the lock.
    Holder hand_on(std::vector<Waiting>& dropped) {
        if (owed > 0) {
            --owed;
            return {};
        }
        while (!waiting.empty()) {
            Waiting next = std::move(waiting.front());
            waiting.pop_front();
            if (next.still_wanted())
                return std::move(next.holder);
            dropped.push_back(std::move(next));
        }
        ++free;
        return {};
    }
};

// Releasing a turn never runs the next holder on the releasing thread (the main thread, when the
// page took an answer's last piece): the holder is handed to `start` outside the lock.
class ReadTurns::Release {
public:
    explicit Release(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
        bool lent = false;
        {
            std::lock_guard lock(m_state->mutex);
            lent = m_lent;
        }
        if (!lent)
            pass_on();
    }

    bool lend() {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_lent)
                return false;
            m_lent = true;
        }
        pass_on();
        return true;
    }

    bool reclaim() {
        std::lock_guard lock(m_state->mutex);
        if (!m_lent)
            return false;
        m_lent = false;
        if (m_state->free > 0)
            --m_state->free;
        else
            ++m_state->owed;
        return true;
    }

private:
    void pass_on() {
        std::vector<State::Waiting> dropped;
        Holder next;
        {
            std::lock_guard lock(m_state->mutex);
            next = m_state->hand_on(dropped);
        }
        if (next)
            ReadTurns::start(m_state, std::move(next));
    }

    std::shared_ptr<State> m_state;
    bool m_lent = false; // under the state's mutex
};

ReadTurns::ReadTurns(std::size_t turns, Start start) : m_state(std::make_shared<State>()) {
    m_state->free = turns;
    m_state->start = std::move(start);
}

void ReadTurns::start(const std::shared_ptr<State>& state, Holder holder) {
    Turn turn = std::make_shared<Release>(state);
    state->start([holder = std::move(holder), turn = std::move(turn)]() mutable {
        holder(std::move(turn));
    });
}

void ReadTurns::submit(Holder holder, Wanted wanted) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->free == 0 || !m_state->waiting.empty()) {
            m_state->waiting.push_back({std::move(holder), std::move(wanted)});
            return;
        }
        --m_state->free;
    }
    start(m_state, std::move(holder));
}

void ReadTurns::resubmit(Holder holder, Wanted wanted) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->free == 0) {
            m_state->waiting.push_front({std::move(holder), std::move(wanted)});
            return;
        }
        --m_state->free;
    }
    start(m_state, std::move(holder));
}

std::size_t ReadTurns::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return static_cast<std::size_t>(
        std::count_if(m_state->waiting.begin(), m_state->waiting.end(),
                      [](const State::Waiting& entry) { return entry.still_wanted(); }));
}

bool ReadTurns::lend(const Turn& turn) {
    return turn && std::static_pointer_cast<Release>(turn)->lend();
}

bool ReadTurns::reclaim(const Turn& turn) {
    return turn && std::static_pointer_cast<Release>(turn)->reclaim();
}

} // namespace local_files
