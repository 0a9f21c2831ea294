#pragma once
// Turns: at most a few holders at once, the rest waiting in the order they came, as queued work
// rather than parked threads, each started as a turn comes free. Reads of picked files take them
// twice: one kind bounds the reads that are resolving and opening their files and reading their
// first piece (each such read may hold a descriptor and that piece while it waits for the next
// kind), the other bounds the reads whose content is in memory, from the answer's first bytes
// until the page has taken it.
//
// A holder stalled in a call (a share that stopped answering) can lend its turn: it passes on at
// once, as if it were released. Once its call answers, the holder takes it back, even when that
// puts one holder more than the bound at work until the next turn is released, or, where the
// bound must hold, waits for the next turn ahead of everyone. So holders stalled on shares never
// keep the others waiting, and a stalled holder never loses its place or what it did.

#include <cstddef>
#include <functional>
#include <memory>

namespace local_files {

class ReadTurns {
public:
    // A turn, held by whatever got it (and whatever that hands it on to). Dropping the last
    // reference hands the turn to the next in line, unless it is lent out.
    using Turn = std::shared_ptr<void>;
    using Holder = std::function<void(Turn)>;
    // Whether a holder still wants its turn (its page is still there). Asked while it waits; one
    // that no longer does is dropped when its turn would come, and never counts as waiting.
    using Wanted = std::function<bool()>;
    // How a holder that got its turn starts: on the pool of picked-file work in the program.
    using Start = std::function<void(std::function<void()>)>;

    ReadTurns(std::size_t turns, Start start);

    // Starts `holder` with a turn if one is free and nobody waits, else queues it behind those
    // that wait. Never blocks; any thread.
    void submit(Holder holder, Wanted wanted = {});
    // The holders waiting that still want their turns.
    std::size_t waiting() const;

    // Lends `turn` (one this object gave) to the next in line; false when it is lent already.
    static bool lend(const Turn& turn);
    // Takes a lent turn back, even beyond the bound; false when it was not lent.
    static bool reclaim(const Turn& turn);
    // For a holder whose turn is lent: starts `holder` with a turn if one is free, else queues it
    // ahead of every other. The lent turn is let go for good.
    void resubmit(Holder holder, Wanted wanted = {});

private:
    struct State;
    class Release;

    static void start(const std::shared_ptr<State>& state, Holder holder);

    std::shared_ptr<State> m_state; // also held by every turn, which may outlive this object
};

} // namespace local_files
