#include "local_files/picked_file_work.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/descriptor.h"
#include "base/json_text.h"
#include "base/runtime.h"
#include "local_files/local_files.h"

namespace local_files {
namespace {

base::runtime::Pool& picked_file_pool() {
    static auto* pool =
        new base::runtime::Pool({.name = "kesh-picked",
                                 .max_workers = PickedFileWork::workers,
                                 .stall_after = PickedFileWork::stall_grace,
                                 .stalled_workers = PickedFileWork::stalled_workers});
    // until the process ends
    return *pool;
}

PickedFileWork::Run default_run() {
    return [](std::function<void()> job) { picked_file_pool().submit(std::move(job)); };
}

// What a read takes with its opening turn (a multiple of three, so that the pieces after it
// continue its Base64).
constexpr std::size_t first_piece = 3 * 16 * 1024;

std::string json_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        if (out.size() > 1)
            out += ',';
        base::append_json_string(out, text);
    }
    return out + ']';
}

} // namespace

// What reads keep of their answers while they lent their reading turns, all together.
struct PickedFileWork::ParkedBudget {
    std::mutex mutex;
    std::size_t used = 0;
};

// One read of a picked file, shared by the jobs it runs as and the watch. The file and the bytes
// read pass from job to job (opening, reading, reading again after a stall), which never run at
// once.
struct PickedFileWork::Read {
    PickedFileCallPtr call;
    std::string path;
    ReadMode mode;
    std::optional<OpenedLocalFile> file;
    // `buffer` holds `pending` bytes not yet in the answer; `eof` once a read call answered none.
    std::vector<std::uint8_t> buffer;
    std::size_t pending = 0;
    bool eof = false;
    int attempts = 1; // reads of the file from its start
    bool read_again_after_stall = false;

    // What the watch looks at and may take while a call stalls.
    std::mutex mutex;
    Phase phase = Phase::opening;
    ReadTurns::Turn turn; // of the phase, while at work
    Clock::time_point progress;
    bool lent = false;
    // Built under the reading turn; gone when the watch took it (the read starts again).
    std::optional<LocalFileAnswer> answer;
    // Of the budget, while its answer is kept without a reading turn.
    std::shared_ptr<ParkedBudget> budget;
    std::size_t parked = 0;

    ~Read() { unpark(); }
    // While its page is there: a read waiting for a turn whose page went is passed over.
    ReadTurns::Wanted wanted() const {
        return [call = call] { return call->page_alive(); };
    }
    // Under the mutex, or once nothing else can reach this read.
    void unpark() {
        if (parked == 0)
            return;
        std::lock_guard lock(budget->mutex);
        budget->used -= parked;
        parked = 0;
    }
};

std::shared_ptr<PickedFileWork> PickedFileWork::create(std::shared_ptr<SelectedLocalFiles> grants,
                                                       Run run) {
    return std::shared_ptr<PickedFileWork>(new PickedFileWork(std::move(grants), std::move(run)));
}

PickedFileWork::PickedFileWork(std::shared_ptr<SelectedLocalFiles> grants, Run run)
    : m_grants(std::move(grants)), m_run(run ? std::move(run) : default_run()),
      m_opening(opening_turns, m_run), m_reading(reading_turns, m_run),
      m_parked(std::make_shared<ParkedBudget>()) {}

void PickedFileWork::pick(PickedFileCallPtr call, std::vector<ChosenEntry> entries) {
    run([self = shared_from_this(), call = std::move(call), entries = std::move(entries)] {
        const auto wanted = [&] { return call->page_alive(); };
        if (!wanted())
            return;
        auto recorded = record_picked_files(entries, *self->m_grants, wanted);
        call->answer(recorded ? base::Result<std::string>(json_list(*recorded))
                              : base::Result<std::string>(std::move(recorded).take_error()),
                     {});
    });
}

void PickedFileWork::metadata(PickedFileCallPtr call, std::string path) {
    run([self = shared_from_this(), call = std::move(call), path = std::move(path)] {
        if (!call->page_alive())
            return;
        call->answer(get_local_file_metadata(path, *self->m_grants), {});
    });
}

void PickedFileWork::read(PickedFileCallPtr call, std::string path, ReadMode mode) {
    auto read = std::make_shared<Read>();
    read->call = std::move(call);
    read->path = std::move(path);
    read->mode = mode;
    m_opening.submit(
        [self = shared_from_this(), read](ReadTurns::Turn opening) {
            self->open_then_read(read, std::move(opening));
        },
        read->wanted());
    turn_wanted();
}

void PickedFileWork::open_then_read(const std::shared_ptr<Read>& read, ReadTurns::Turn opening) {
    // A page that went while its read waited takes nothing: the turn passes on unused.
    if (!read->call->page_alive())
        return;
    begin(read, Phase::opening, opening);
    auto opened = open_local_file(read->path, read->mode, *m_grants);
    (void)after_call(*read);
    const auto fail = [&](base::Error error) {
        end(read);
        read->call->answer(std::move(error), {});
    };
    if (!opened)
        return fail(std::move(opened).take_error());
    // The first bytes come with the opening turn only: a share that stalls before a file's first
    // bytes keeps no reading turn waiting. A small piece, as the opening turns bound what reads
    // waiting for a reading turn hold, not the memory of their content.
    read->buffer.resize(first_piece);
    auto* const buffer = reinterpret_cast<char*>(read->buffer.data());
    std::size_t filled = 0;
    while (filled < first_piece && read->call->page_alive()) {
        auto got = base::read_some(opened->file.get(), buffer + filled,
                                   std::min(read_call, first_piece - filled));
        (void)after_call(*read);
        if (!got)
            return fail(read_failure(read->mode, std::move(got).take_error()));
        if (*got == 0)
            break;
        filled += *got;
    }
    end(read);
    read->pending = filled;
    read->eof = filled < first_piece;
    read->file = std::move(*opened);
    if (!read->call->page_alive())
        return;
    // Until the reading turn comes, the opening turn stays with the open file: the opening turns
    // bound the descriptors and first pieces held meanwhile.
    m_reading.submit(
        [self = shared_from_this(), read,
         opening = std::move(opening)](ReadTurns::Turn reading) mutable {
            opening.reset();
            self->read_rest(read, std::move(reading));
        },
        read->wanted());
    turn_wanted();
}

void PickedFileWork::read_rest(const std::shared_ptr<Read>& read, ReadTurns::Turn reading) {
    // Whatever `read` holds (its turn, answer and file) goes with it when this returns unanswered.
    if (!read->call->page_alive())
        return;
    begin(read, Phase::reading, reading);
    {
        // Its answer is under the reading turn again.
        std::lock_guard lock(read->mutex);
        read->unpark();
    }
    const auto fail = [&](base::Error error) {
        end(read);
        read->call->answer(std::move(error), {});
    };
    OpenedLocalFile& file = *read->file;
    const int descriptor = file.file.get();
    // Why the read takes the file again from its start: it changed (which only a few times may
    // happen), or what the read had built went while a call stalled.
    enum class Again { no, changed, content_gone };
    Again again = Again::no;
    // The file may have changed while the read waited for its turn.
    auto unchanged = unchanged_since_stamp(file, read->mode);
    if (!unchanged)
        return fail(std::move(unchanged).take_error());
    if (!*unchanged) {
        again = Again::changed;
    } else {
        std::lock_guard lock(read->mutex);
        if (!read->answer && read->attempts == 1 && !read->read_again_after_stall)
            read->answer.emplace(file.metadata, read->mode);
        else if (!read->answer)
            again = Again::content_gone;
    }
    while (true) {
        if (again != Again::no) {
            if (!read->call->page_alive())
                return end(read);
            if (again == Again::changed && read->attempts++ == read_attempts)
                return fail(kept_changing(read->mode));
            if (auto restamped = restamp_for_reading_again(file, read->mode); !restamped)
                return fail(std::move(restamped).take_error());
            {
                std::lock_guard lock(read->mutex);
                read->answer.reset();
                read->answer.emplace(file.metadata, read->mode);
            }
            read->buffer.resize(read_piece);
            read->pending = 0;
            read->eof = false;
            again = Again::no;
        }
        // Fills the buffer, unless the file ends first.
        auto* const buffer = reinterpret_cast<char*>(read->buffer.data());
        while (!read->eof && read->pending < read->buffer.size()) {
            auto got = base::read_some(descriptor, buffer + read->pending,
                                       std::min(read_call, read->buffer.size() - read->pending));
            const Step step = after_call(*read);
            if (!got)
                return fail(read_failure(read->mode, std::move(got).take_error()));
            if (*got == 0)
                read->eof = true;
            read->pending += *got;
            if (step == Step::wait_for_turn) {
                // Its call stalled and its turn went to another read: it goes on from here once a
                // turn is free again, ahead of reads that never had one.
                leave(read);
                m_reading.resubmit(
                    [self = shared_from_this(), read](ReadTurns::Turn next) {
                        self->read_rest(read, std::move(next));
                    },
                    read->wanted());
                turn_wanted();
                return;
            }
            if (step == Step::content_gone) {
                again = Again::content_gone;
                break;
            }
            if (!read->call->page_alive())
                return end(read);
        }
        if (again != Again::no)
            continue;
        // Every piece but the last is the whole buffer, a multiple of three bytes.
        std::optional<base::Error> refused;
        std::optional<std::uint64_t> bytes;
        {
            std::lock_guard lock(read->mutex);
            if (read->answer) {
                if (auto appended = read->answer->append(read->buffer.data(), read->pending);
                    !appended)
                    refused = std::move(appended).take_error();
                bytes = read->answer->bytes_read();
            }
        }
        if (refused)
            return fail(std::move(*refused));
        if (!bytes) {
            again = Again::content_gone;
            continue;
        }
        read->pending = 0;
        if (!read->eof) {
            read->buffer.resize(read_piece);
            continue;
        }
        auto same = unchanged_since_stamp(file, read->mode, bytes);
        if (!same)
            return fail(std::move(same).take_error());
        if (!*same) {
            again = Again::changed;
            continue;
        }
        std::string text;
        {
            std::lock_guard lock(read->mutex);
            if (!read->answer) {
                again = Again::content_gone;
                continue;
            }
            text = std::move(*read->answer).finish();
            read->answer.reset();
        }
        end(read);
        read->file.reset();
        read->call->answer(std::move(text), std::move(reading));
        return;
    }
}

void PickedFileWork::begin(const std::shared_ptr<Read>& read, Phase phase, ReadTurns::Turn turn) {
    {
        std::lock_guard lock(read->mutex);
        read->phase = phase;
        read->turn = std::move(turn);
        read->progress = Clock::now();
    }
    {
        std::lock_guard lock(m_watch_mutex);
        m_at_work[read.get()] = read;
    }
    turn_wanted();
}

void PickedFileWork::leave(const std::shared_ptr<Read>& read) {
    {
        std::lock_guard lock(m_watch_mutex);
        m_at_work.erase(read.get());
    }
    std::lock_guard lock(read->mutex);
    read->lent = false;
    read->turn.reset();
}

void PickedFileWork::end(const std::shared_ptr<Read>& read) {
    {
        std::lock_guard lock(m_watch_mutex);
        m_at_work.erase(read.get());
    }
    std::lock_guard lock(read->mutex);
    if (read->lent)
        ReadTurns::reclaim(read->turn); // let go with the turn, as if it never was lent
    read->lent = false;
    read->unpark();
    read->turn.reset();
}

PickedFileWork::Step PickedFileWork::after_call(Read& read) {
    base::runtime::mark_progress();
    std::lock_guard lock(read.mutex);
    read.progress = Clock::now();
    if (read.lent) {
        // An opening turn is taken back at once: what reads hold while opening is small, and
        // bounded by the threads that can stall. A reading turn, which bounds the memory of
        // content, only when one is free.
        if (read.phase == Phase::reading)
            return Step::wait_for_turn;
        ReadTurns::reclaim(read.turn);
        read.lent = false;
    }
    if (read.phase == Phase::reading && !read.answer)
        return Step::content_gone;
    return Step::go_on;
}

void PickedFileWork::turn_wanted() {
    // Under the lock, so that the notice cannot fall between the watch's look at the waiting
    // reads and its wait. The watch runs only while reads are at work and some read waits for a
    // turn: before that, no stall could matter.
    bool start_watch = false;
    {
        std::lock_guard lock(m_watch_mutex);
        start_watch = !m_watching && !m_at_work.empty() &&
                      (m_opening.waiting() > 0 || m_reading.waiting() > 0);
        m_watching = m_watching || start_watch;
    }
    if (start_watch)
        base::runtime::spawn([self = shared_from_this()] { self->watch(); });
    else
        m_watch_changed.notify_one();
}

// Lends the turns of reads of `phase` stalled in a call, the longest-stalled first, one for each
// read that waits for such a turn.
void PickedFileWork::lend_for(Phase phase, std::vector<std::shared_ptr<Read>> stalled) {
    ReadTurns& turns = phase == Phase::opening ? m_opening : m_reading;
    std::size_t wanted = stalled.empty() ? 0 : turns.waiting();
    for (const auto& read : stalled) {
        if (wanted == 0)
            return;
        std::optional<LocalFileAnswer> dropped; // let go outside the read's lock
        std::lock_guard lock(read->mutex);
        if (read->lent || read->phase != phase || !read->turn ||
            Clock::now() < read->progress + stall_grace)
            continue;
        if (phase == Phase::reading && read->answer) {
            const std::size_t size = read->answer->text_size();
            bool fits = false;
            {
                std::lock_guard parked_lock(m_parked->mutex);
                fits = m_parked->used + size <= parked_limit;
                if (fits)
                    m_parked->used += size;
            }
            if (fits) {
                read->budget = m_parked;
                read->parked = size;
            } else if (!read->read_again_after_stall) {
                // Too much to keep: it reads its file again once its call answers, once.
                read->read_again_after_stall = true;
                dropped = std::move(read->answer);
                read->answer.reset();
            } else {
                continue; // keeps its turn, so that memory stays bounded
            }
        }
        read->lent = ReadTurns::lend(read->turn);
        --wanted;
    }
}

void PickedFileWork::watch() {
    std::unique_lock lock(m_watch_mutex);
    while (true) {
        if (m_at_work.empty()) {
            // Reads come in runs: the watch waits a while for the next one rather than leaving
            // and coming back for each.
            m_watch_changed.wait_for(lock, stall_grace, [&] { return !m_at_work.empty(); });
            if (m_at_work.empty()) {
                m_watching = false;
                return;
            }
        }
        std::vector<std::shared_ptr<Read>> at_work;
        at_work.reserve(m_at_work.size());
        for (const auto& [key, read] : m_at_work)
            at_work.push_back(read);
        lock.unlock();

        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        std::vector<std::pair<Clock::time_point, std::shared_ptr<Read>>> stalled[2];
        for (const auto& read : at_work) {
            std::optional<LocalFileAnswer> gone; // let go outside the read's lock
            std::lock_guard read_lock(read->mutex);
            if (read->lent) {
                // A read whose page went keeps nothing while it waits on its share.
                if (read->answer && !read->call->page_alive()) {
                    gone = std::move(read->answer);
                    read->answer.reset();
                    read->unpark();
                }
                continue;
            }
            const auto due = read->progress + stall_grace;
            if (due <= now)
                stalled[read->phase == Phase::opening ? 0 : 1].emplace_back(read->progress, read);
            else
                next = std::min(next, due);
        }
        for (int phase = 0; phase < 2; ++phase) {
            auto& reads = stalled[phase];
            std::sort(reads.begin(), reads.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<std::shared_ptr<Read>> ordered;
            for (auto& entry : reads)
                ordered.push_back(std::move(entry.second));
            lend_for(phase == 0 ? Phase::opening : Phase::reading, std::move(ordered));
        }
        at_work.clear();

        lock.lock();
        // Stalled reads that lent nothing are looked at again when a read comes to wait for a
        // turn (or a while from now); the others when their calls would stall.
        const auto wake = std::min(next, now + stall_grace);
        m_watch_changed.wait_until(lock, wake);
    }
}

} // namespace local_files
