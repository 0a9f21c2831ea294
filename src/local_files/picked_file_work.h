#pragma once
// Work on picked files runs apart from the program's task pool. A picked file may lie on a share
// that stopped answering, and every step that touches it (resolving its path, its status, opening
// and reading it, the checks of a pick) then waits as long as the share does. On a small pool of
// its own such waits hold up only other work on picked files, never approvals, cancels, streams,
// terminals or file requests; calls beyond its workers wait in its queue, in order, without a
// thread each, and all of them answer once the share does.
//
// Reads (whole and previews alike) also take turns, twice: an opening turn while the file is
// resolved, checked and opened, then a reading turn once it is open. The reading turn is held
// from the first byte read until the page has taken the answer, so the content of picked files in
// memory at once, read or waiting to be fetched, is bounded by the reading turns; a read stalled
// on a share holds only an opening turn, and the opening turns bound the descriptors that reads
// hold while they wait for a reading turn.

#include <cstddef>
#include <functional>

#include "local_files/read_turns.h"

namespace local_files {

class PickedFileWork {
public:
    // Enough that a stalled share leaves workers for other picked files.
    static constexpr std::size_t workers = 4;
    static constexpr std::size_t opening_turns = 4;
    // Two: one answer can be on its way to the page while the next file is read.
    static constexpr std::size_t reading_turns = 2;

    using Run = ReadTurns::Start;

    // `run` starts one job; by default on the program's pool of picked-file work, which lives
    // until the process ends (a worker may be waiting on a share then).
    explicit PickedFileWork(Run run = {});
    PickedFileWork(const PickedFileWork&) = delete;
    PickedFileWork& operator=(const PickedFileWork&) = delete;

    // Never blocks; any thread.
    void run(std::function<void()> job) const { m_run(std::move(job)); }
    ReadTurns& opening() { return m_opening; }
    ReadTurns& reading() { return m_reading; }

private:
    Run m_run;
    ReadTurns m_opening;
    ReadTurns m_reading;
};

} // namespace local_files
