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
    static auto* pool = new base::runtime::Pool(
        {.name = "kesh-picked", .max_workers = PickedFileWork::workers}); // until the process ends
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

// One read of a picked file, shared by the jobs it runs as and, during its read calls, the
// watch. The file and the first piece pass from the opening job to the reading job, which never
// run at once.
struct PickedFileWork::Read {
    PickedFileCallPtr call;
    std::string path;
    ReadMode mode;
    std::optional<OpenedLocalFile> file;
    std::vector<std::uint8_t> buffer;
    std::size_t first_bytes = 0; // of `buffer`, read with the opening turn

    // What the watch may take back while a read call runs: the reading turn and the answer built
    // under it.
    std::mutex mutex;
    ReadTurns::Turn reading;
    std::optional<LocalFileAnswer> answer;
    bool in_call = false;
    std::uint64_t call_number = 0;
    bool gave_up = false;
};

std::shared_ptr<PickedFileWork> PickedFileWork::create(std::shared_ptr<SelectedLocalFiles> grants,
                                                       Run run) {
    return std::shared_ptr<PickedFileWork>(new PickedFileWork(std::move(grants), std::move(run)));
}

PickedFileWork::PickedFileWork(std::shared_ptr<SelectedLocalFiles> grants, Run run)
    : m_grants(std::move(grants)), m_run(run ? std::move(run) : default_run()),
      m_opening(opening_turns, m_run), m_reading(reading_turns, m_run) {}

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
    m_opening.submit([self = shared_from_this(), read](ReadTurns::Turn opening) {
        self->open_then_read(read, std::move(opening));
    });
}

void PickedFileWork::open_then_read(const std::shared_ptr<Read>& read, ReadTurns::Turn opening) {
    // A page that went while its read waited takes nothing: the turn passes on unused.
    if (!read->call->page_alive())
        return;
    auto opened = open_local_file(read->path, read->mode, *m_grants);
    if (!opened) {
        read->call->answer(std::move(opened).take_error(), {});
        return;
    }
    if (!read->call->page_alive())
        return;
    // The first bytes come with the opening turn only: a share that stalls before a file's first
    // bytes keeps no reading turn waiting. A small piece, as the opening turns bound what reads
    // waiting for a reading turn hold, not the memory of their content.
    read->buffer.resize(first_piece);
    auto filled = base::read_full(opened->file.get(), reinterpret_cast<char*>(read->buffer.data()),
                                  read->buffer.size());
    if (!filled) {
        read->call->answer(read_failure(read->mode, std::move(filled).take_error()), {});
        return;
    }
    read->first_bytes = *filled;
    read->file = std::move(*opened);
    if (!read->call->page_alive())
        return;
    // Until the reading turn comes, the opening turn stays with the open file: the opening turns
    // bound the descriptors and first pieces held meanwhile.
    m_reading.submit([self = shared_from_this(), read,
                      opening = std::move(opening)](ReadTurns::Turn reading) mutable {
        opening.reset();
        {
            std::lock_guard lock(read->mutex);
            read->reading = std::move(reading);
        }
        self->read_rest(read);
    });
    turn_wanted();
}

void PickedFileWork::read_rest(const std::shared_ptr<Read>& read) {
    // Whatever `read` holds (its turn, answer and file) goes with it when this returns unanswered.
    if (!read->call->page_alive())
        return;
    const auto start_over = [&] {
        read->file.reset();
        if (read->call->page_alive())
            this->read(read->call, read->path, read->mode);
    };
    const int descriptor = read->file->file.get();
    std::size_t filled = read->first_bytes;
    {
        std::lock_guard lock(read->mutex);
        read->answer.emplace(read->file->metadata, read->mode);
    }
    while (true) {
        const bool at_end = filled < read->buffer.size();
        std::optional<base::Error> refused;
        {
            std::lock_guard lock(read->mutex);
            if (read->gave_up)
                break;
            if (auto appended = read->answer->append(read->buffer.data(), filled); !appended)
                refused = std::move(appended).take_error();
        }
        if (refused) {
            read->call->answer(std::move(*refused), {});
            return;
        }
        if (at_end) {
            std::string text;
            ReadTurns::Turn turn;
            {
                std::lock_guard lock(read->mutex);
                text = std::move(*read->answer).finish();
                read->answer.reset();
                turn = std::move(read->reading);
            }
            read->file.reset();
            read->call->answer(std::move(text), std::move(turn));
            return;
        }
        if (!read->call->page_alive())
            return;
        read->buffer.resize(read_piece);
        auto* const buffer = reinterpret_cast<char*>(read->buffer.data());
        filled = 0;
        while (filled < read->buffer.size()) {
            if (!enter_call(read))
                break;
            auto got = base::read_some(descriptor, buffer + filled, read->buffer.size() - filled);
            if (!leave_call(read))
                break;
            if (!got) {
                read->call->answer(read_failure(read->mode, std::move(got).take_error()), {});
                return;
            }
            if (*got == 0)
                break;
            filled += *got;
        }
    }
    // A call went unanswered while another read waited: this one gave its turn and its answer
    // up, and starts over behind the others (its file's pages are likely cached by now).
    start_over();
}

bool PickedFileWork::enter_call(const std::shared_ptr<Read>& read) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(read->mutex);
        if (read->gave_up)
            return false;
        read->in_call = true;
        number = ++read->call_number;
    }
    // The watch is told only of a first call: a later one falls due after those it knows of.
    bool first = false;
    bool start_watch = false;
    {
        std::lock_guard lock(m_watch_mutex);
        first = m_in_call.empty();
        m_in_call[read.get()] = {read, Clock::now(), number};
        start_watch = !m_watching;
        m_watching = true;
    }
    if (start_watch)
        base::runtime::spawn([self = shared_from_this()] { self->watch(); });
    else if (first)
        m_watch_changed.notify_one();
    return true;
}

bool PickedFileWork::leave_call(const std::shared_ptr<Read>& read) {
    bool last = false;
    {
        std::lock_guard lock(m_watch_mutex);
        m_in_call.erase(read.get());
        last = m_in_call.empty();
    }
    if (last)
        m_watch_changed.notify_one();
    std::lock_guard lock(read->mutex);
    read->in_call = false;
    return !read->gave_up;
}

void PickedFileWork::turn_wanted() {
    // Taken and let go so that the notice cannot fall between the watch's look at the waiting
    // reads and its wait.
    { std::lock_guard lock(m_watch_mutex); }
    m_watch_changed.notify_one();
}

void PickedFileWork::watch() {
    std::unique_lock lock(m_watch_mutex);
    while (true) {
        if (m_in_call.empty()) {
            // Reads make calls in runs: the watch waits a while for the next one rather than
            // leaving and coming back for each.
            m_watch_changed.wait_for(lock, stall_grace, [&] { return !m_in_call.empty(); });
            if (m_in_call.empty()) {
                m_watching = false;
                return;
            }
        }
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        std::vector<InCall> overdue;
        for (const auto& [key, entry] : m_in_call) {
            if (entry.since + stall_grace <= now)
                overdue.push_back(entry);
            else
                next = std::min(next, entry.since + stall_grace);
        }
        const std::size_t waiting = m_reading.waiting();
        if (!overdue.empty() && waiting > 0) {
            // The longest-stalled give their turns up, one for each read that waits.
            std::sort(overdue.begin(), overdue.end(),
                      [](const InCall& a, const InCall& b) { return a.since < b.since; });
            overdue.resize(std::min(overdue.size(), waiting));
            // No longer the watch's concern, whether or not its call answers meanwhile.
            for (const auto& entry : overdue)
                m_in_call.erase(entry.read.get());
            lock.unlock();
            for (const auto& entry : overdue) {
                ReadTurns::Turn turn;
                std::optional<LocalFileAnswer> answer;
                std::lock_guard read_lock(entry.read->mutex);
                if (!entry.read->in_call || entry.read->call_number != entry.number ||
                    entry.read->gave_up)
                    continue;
                entry.read->gave_up = true;
                turn = std::move(entry.read->reading);
                answer = std::move(entry.read->answer);
                entry.read->answer.reset();
                // `answer` and `turn` go here, outside the watch's lock: the turn passes on.
            }
            overdue.clear();
            lock.lock();
            continue;
        }
        // Without a read waiting for a turn, a stalled call keeps its turn; the watch looks
        // again when one comes, when the last call ends or when the next call becomes overdue.
        // (The calls it copied are still listed: letting the copies go here frees nothing.)
        overdue.clear();
        if (next == Clock::time_point::max())
            m_watch_changed.wait(lock);
        else
            m_watch_changed.wait_until(lock, next);
    }
}

} // namespace local_files
