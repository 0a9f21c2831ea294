#pragma once
// Whole reads of picked files take turns. A whole read holds its file's Base64 in memory until the
// page has taken the answer, so only a few run or wait to be fetched at once; further reads wait
// in order, as queued work rather than parked threads, and start as turns come free.

#include <cstddef>
#include <functional>
#include <memory>

namespace local_files {

class WholeReadTurns {
public:
    // Two: one answer can be on its way to the page while the next file is read, and one read
    // stalled on a share that stopped answering leaves another turn.
    static constexpr std::size_t default_turns = 2;

    // A turn, held by its read and then by the read's answer until the page has it. Dropping the
    // last reference hands the turn to the next waiting read.
    using Turn = std::shared_ptr<void>;
    using Read = std::function<void(Turn)>;
    // How a read that got its turn starts: a task of the runtime in the program.
    using Start = std::function<void(std::function<void()>)>;

    explicit WholeReadTurns(std::size_t turns = default_turns, Start start = {});

    // Starts `read` with a turn if one is free and no read waits, else queues it behind the
    // waiting ones. Never blocks; any thread.
    void submit(Read read);
    std::size_t waiting() const;

private:
    struct State;
    class Holder;

    static void start(const std::shared_ptr<State>& state, Read read);

    std::shared_ptr<State> m_state; // also held by every turn, which may outlive this object
};

} // namespace local_files
