#pragma once
// Turns: at most a few holders at once, the rest waiting in the order they came, as queued work
// rather than parked threads, each started as a turn comes free. Reads of picked files take them
// twice: one kind bounds the reads that are resolving and opening their files and reading their
// first piece (each such read may hold a descriptor and that piece while it waits for the next
// kind), the other bounds the reads whose content is in memory, from the answer's first bytes
// until the page has taken it.

#include <cstddef>
#include <functional>
#include <memory>

namespace local_files {

class ReadTurns {
public:
    // A turn, held by whatever got it (and whatever that hands it on to). Dropping the last
    // reference hands the turn to the next in line.
    using Turn = std::shared_ptr<void>;
    using Holder = std::function<void(Turn)>;
    // How a holder that got its turn starts: on the pool of picked-file work in the program.
    using Start = std::function<void(std::function<void()>)>;

    ReadTurns(std::size_t turns, Start start);

    // Starts `holder` with a turn if one is free and nobody waits, else queues it behind those
    // that wait. Never blocks; any thread.
    void submit(Holder holder);
    std::size_t waiting() const;

private:
    struct State;
    class Release;

    static void start(const std::shared_ptr<State>& state, Holder holder);

    std::shared_ptr<State> m_state; // also held by every turn, which may outlive this object
};

} // namespace local_files
