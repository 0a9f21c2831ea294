#pragma once
// Work on picked files runs apart from the program's task pool. A picked file may lie on a share
// that stopped answering, and every step that touches it (resolving its path, its status, opening
// and reading it, the checks of a pick) then waits as long as the share does. On a small pool of
// its own such waits hold up only other work on picked files, never approvals, cancels, streams,
// terminals or file requests; calls beyond its workers wait in its queue, in order, without a
// thread each, and all of them answer once the share does.
//
// Every job first asks whether the page that made its call is still there, and one whose page
// went is dropped before it touches the file system: a page's queued work never keeps the next
// page's work waiting on a share. Jobs own what they use (this object, the set of picked files),
// so one still queued or waiting on a share when its owner lets go touches nothing freed.
//
// Reads (whole and previews alike) also take turns, twice. An opening turn while the file is
// resolved, checked and opened and its first piece read: a read stalled on a share before its
// first bytes (a share gone, a drive that fetches content only when it is read) holds only that.
// Then a reading turn, from the second piece until the page has taken the answer, so the content
// of picked files in memory at once, read or waiting to be fetched, is bounded by the reading
// turns.
//
// A stall is the absence of progress, never the length of a read: files are read in small calls,
// and only a call unanswered for a while (a share that stopped answering) counts. Such a read
// lends its turn to a read that waits for one (and whose page is still there), and takes it back
// when its call answers, going on from where it stopped: a read that makes progress always
// finishes, and reads stalled on shares never keep others waiting. A read lending its reading
// turn keeps what it read within a budget shared by all such reads; beyond it, it gives that up
// once and reads its file again from the start, and after that it keeps its turn through stalls
// (so memory stays bounded). A job stalled in a call also leaves its worker to the others: the
// pool starts another beside it, up to a bound on threads.
//
// An answer is the whole file as it was at one moment: a read compares the file's status with
// the one taken when it opened the file when its reading turn comes and when it reaches the end,
// and reads the file again from its start when it changed (a few times, then it fails).
//
// Between pieces a read asks whether its page is still there and gives everything up when it is
// gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "local_files/file_dialogs.h"
#include "local_files/read_turns.h"

namespace local_files {

class SelectedLocalFiles;
enum class ReadMode;

// A page's call that picked-file work answers: the shell's invocation in the program.
class PickedFileCall {
public:
    virtual ~PickedFileCall() = default;
    // Whether the page that made the call is still there. Any thread.
    virtual bool page_alive() const = 0;
    // Answers once, with JSON text or an error; `hold` stays with the answer until the page has
    // taken it.
    virtual void answer(base::Result<std::string> json_text, std::shared_ptr<void> hold) = 0;
};
using PickedFileCallPtr = std::shared_ptr<PickedFileCall>;

class PickedFileWork : public std::enable_shared_from_this<PickedFileWork> {
public:
    // Enough that a stalled share leaves workers for other picked files.
    static constexpr std::size_t workers = 4;
    // Threads beyond those for jobs stalled in a call: with this many calls stuck on shares at
    // once (and the workers' worth besides), further picked-file work waits until one answers.
    static constexpr std::size_t stalled_workers = 28;
    static constexpr std::size_t opening_turns = 4;
    // Two: one answer can be on its way to the page while the next file is read.
    static constexpr std::size_t reading_turns = 2;
    // How long a call may go unanswered before its job or read counts as stalled; far longer than
    // a disk, or a slow share, takes for a read call of read_call bytes.
    static constexpr std::chrono::milliseconds stall_grace{1000};
    // What reads that lent their reading turns may keep of their answers, all together.
    static constexpr std::size_t parked_limit = 64 * 1024 * 1024;

    using Run = ReadTurns::Start;

    // `run` starts one job; by default on the program's pool of picked-file work, which lives
    // until the process ends (a worker may be waiting on a share then).
    static std::shared_ptr<PickedFileWork> create(std::shared_ptr<SelectedLocalFiles> grants,
                                                  Run run = {});
    PickedFileWork(const PickedFileWork&) = delete;
    PickedFileWork& operator=(const PickedFileWork&) = delete;

    // The jobs. Each answers its call, never blocks, any thread.
    // Records what the pick's chooser gave (record_picked_files) and answers the list.
    void pick(PickedFileCallPtr call, std::vector<ChosenEntry> entries);
    void metadata(PickedFileCallPtr call, std::string path);
    void read(PickedFileCallPtr call, std::string path, ReadMode mode);

    ReadTurns& opening() { return m_opening; }
    ReadTurns& reading() { return m_reading; }

private:
    struct Read;
    struct ParkedBudget;
    enum class Phase { opening, reading };
    // What a read does after a call: go on; read its file again from the start, as what it had
    // built went while the call stalled; or wait for a reading turn, as its own went to another
    // read meanwhile.
    enum class Step { go_on, content_gone, wait_for_turn };
    using Clock = std::chrono::steady_clock;

    PickedFileWork(std::shared_ptr<SelectedLocalFiles> grants, Run run);

    void run(std::function<void()> job) const { m_run(std::move(job)); }
    void open_then_read(const std::shared_ptr<Read>& read, ReadTurns::Turn opening);
    // From where the read stands (its first piece, or where a stalled call left it).
    void read_rest(const std::shared_ptr<Read>& read, ReadTurns::Turn reading);
    // A read at work with its turn of `phase`, which the watch may lend while a call stalls.
    void begin(const std::shared_ptr<Read>& read, Phase phase, ReadTurns::Turn turn);
    // Its phase ends; a lent turn is taken back.
    void end(const std::shared_ptr<Read>& read);
    // It stops to wait for a reading turn, keeping what it built.
    void leave(const std::shared_ptr<Read>& read);
    [[nodiscard]] Step after_call(Read& read);
    void turn_wanted();
    void watch();
    void lend_for(Phase phase, std::vector<std::shared_ptr<Read>> stalled);

    std::shared_ptr<SelectedLocalFiles> m_grants;
    Run m_run;
    ReadTurns m_opening;
    ReadTurns m_reading;

    // The reads at work with a turn; a watch task runs while there are any (and a while after).
    std::mutex m_watch_mutex;
    std::condition_variable m_watch_changed;
    std::map<Read*, std::shared_ptr<Read>> m_at_work;
    bool m_watching = false;

    std::shared_ptr<ParkedBudget> m_parked;
};

} // namespace local_files
