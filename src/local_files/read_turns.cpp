#include "local_files/read_turns.h"

#include <deque>
#include <mutex>
#include <utility>

namespace local_files {

struct ReadTurns::State {
    mutable std::mutex mutex;
    std::size_t free = 0;
    std::deque<Holder> waiting;
    Start start;
};

// Releasing a turn never runs the next holder on the releasing thread (the main thread, when the
// page took an answer's last piece): the holder is handed to `start` outside the lock.
class ReadTurns::Release {
public:
    explicit Release(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
        Holder next;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->waiting.empty()) {
                ++m_state->free;
                return;
            }
            next = std::move(m_state->waiting.front());
            m_state->waiting.pop_front();
        }
        ReadTurns::start(m_state, std::move(next));
    }

private:
    std::shared_ptr<State> m_state;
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

void ReadTurns::submit(Holder holder) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->free == 0 || !m_state->waiting.empty()) {
            m_state->waiting.push_back(std::move(holder));
            return;
        }
        --m_state->free;
    }
    start(m_state, std::move(holder));
}

std::size_t ReadTurns::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting.size();
}

} // namespace local_files
