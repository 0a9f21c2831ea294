/*
 * Limits how many reads hold a turn at once and queues the rest in order of arrival. A submitted
 * read takes a free turn or waits; a started read receives its turn as a shared Holder, whose
 * destruction passes the turn on. The count and the queue are guarded by one mutex, in a state
 * that turns keep alive after the WholeReadTurns object is gone.
 */
#include "local_files/whole_reads.h"

#include <deque>
#include <mutex>
#include <utility>

#include "base/runtime.h"

namespace local_files {

struct WholeReadTurns::State {
    mutable std::mutex mutex;
    std::size_t free = 0;
    std::deque<Read> waiting;
    Start start;
};

// Releasing a turn never runs the next read on the releasing thread (the main thread, when the
// page took an answer's last piece): the read is handed to `start` outside the lock.
class WholeReadTurns::Holder {
public:
    explicit Holder(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        Read next;
        {
            std::lock_guard lock(m_state->mutex);
            // The count grows only when nothing waits; otherwise the turn moves straight to the
            // oldest read. With two turns and three reads, `free` goes 2, 1, 0, the third read
            // queues, and the first release starts it with `free` still 0.
            if (m_state->waiting.empty()) {
                ++m_state->free;
                return;
            }
            next = std::move(m_state->waiting.front());
            m_state->waiting.pop_front();
        }
        WholeReadTurns::start(m_state, std::move(next));
    }

private:
    std::shared_ptr<State> m_state;
};

WholeReadTurns::WholeReadTurns(std::size_t turns, Start start)
    : m_state(std::make_shared<State>()) {
    m_state->free = turns;
    m_state->start = start ? std::move(start) : Start(base::runtime::spawn);
}

void WholeReadTurns::start(const std::shared_ptr<State>& state, Read read) {
    Turn turn = std::make_shared<Holder>(state);
    // The lambda is mutable so that it can move its turn into the read. A copy left behind in the
    // lambda would hold the turn for as long as the lambda exists.
    state->start(
        [read = std::move(read), turn = std::move(turn)]() mutable { read(std::move(turn)); });
}

void WholeReadTurns::submit(Read read) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->free == 0 || !m_state->waiting.empty()) {
            m_state->waiting.push_back(std::move(read));
            return;
        }
        --m_state->free;
    }
    start(m_state, std::move(read));
}

std::size_t WholeReadTurns::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting.size();
}

} // namespace local_files
