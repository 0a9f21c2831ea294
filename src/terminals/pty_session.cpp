#include "terminals/pty_session.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "base/unicode_text.h"
#include "processes/process_groups.h"
#include "processes/user_shell.h"
#include "terminals/pty_messages.h"

namespace terminals {
namespace {

const base::log::Target pty_log("pty");

constexpr std::chrono::milliseconds poll_interval{10};
constexpr std::chrono::seconds reader_grace{2};
constexpr std::size_t read_size = 4096;
constexpr std::size_t thread_stack_size = 512 * 1024;

// Waits until `descriptor` is ready for `events` or one poll interval passed.
void wait_ready(int descriptor, short events) {
    pollfd entry{descriptor, events, 0};
    (void)base::poll_for({&entry, 1}, poll_interval);
}

struct ExitSent {
    std::mutex mutex;
    bool sent = false;
};

struct ReaderState {
    base::UniqueFd reader;
    std::shared_ptr<OutputSink> sink;
    StopFlag cancelled;
    std::shared_ptr<ExitSent> exit_sent;
    std::size_t undelivered_limit;
    std::shared_ptr<std::atomic<bool>> finished;
    // Set while the reader leaves output in the terminal because the page is behind.
    std::shared_ptr<std::atomic<bool>> held_back;
};

// Sends `text` unless the exit record went first. False when the reader must end.
bool send_piece(ReaderState& state, std::string text) {
    std::lock_guard lock(state.exit_sent->mutex);
    if (state.exit_sent->sent)
        return false;
    if (!state.sink->send(std::move(text))) {
        // The page is gone: the waiter ends the session.
        state.cancelled->store(true);
        return false;
    }
    return true;
}

// Streams the terminal's output until it ends or the session stops.
void read_output(ReaderState& state) {
    if (state.cancelled->load())
        return;
    base::Utf8StreamDecoder decoder;
    char buffer[read_size];
    for (;;) {
        const bool behind = state.sink->undelivered_bytes() > state.undelivered_limit;
        state.held_back->store(behind);
        if (behind) {
            // The page is behind: leave the output in the terminal until it catches up.
            std::this_thread::sleep_for(poll_interval);
        } else {
            const auto count = base::read_available(state.reader.get(), buffer, sizeof buffer);
            if (!count) {
                if (count.failure().os_error_number == EIO)
                    break; // every process closed the slave side
                pty_log.warn("PTY reader failed: {}", count.error());
                state.cancelled->store(true);
                return;
            }
            if (!*count) {
                wait_ready(state.reader.get(), POLLIN);
            } else if (**count == 0) {
                break;
            } else if (auto text = decoder.decode(std::string_view(buffer, **count));
                       text && !send_piece(state, std::move(*text))) {
                return;
            }
        }
        if (state.cancelled->load())
            return;
    }
    if (auto rest = decoder.finish())
        send_piece(state, std::move(*rest));
}

// Waits until the shell has exited by itself, or ends it once the session is stopped. Its status
// is left uncollected (see supervise_pty).
void wait_for_shell(SessionThreads& state) {
    while (!state.cancelled->load()) {
        if (state.child->has_exited())
            return;
        // The pidfd turns readable when the child exits; the flag is looked at in between.
        wait_ready(state.child->pidfd(), POLLIN);
        // A session whose page is gone ends, even when its shell has nothing to say.
        if (!state.sink->page_alive())
            state.cancelled->store(true);
    }
    // The shell's own hang-up, then an outright kill.
    (void)state.child->end();
    state.child->wait_exited();
}

// The waiter thread's body.
void supervise_pty(SessionThreads state) {
    auto exit_sent = std::make_shared<ExitSent>();
    auto reader_finished = std::make_shared<std::atomic<bool>>(false);
    auto reader_held_back = std::make_shared<std::atomic<bool>>(false);
    auto reader_thread =
        base::Thread::spawn("pty-reader", thread_stack_size,
                            [reader = std::make_shared<ReaderState>(ReaderState{
                                 std::move(state.reader), state.sink, state.cancelled, exit_sent,
                                 state.undelivered_limit, reader_finished, reader_held_back})] {
                                read_output(*reader);
                                // The descriptor closes before the waiter may look at the flag.
                                reader->reader.reset();
                                reader->finished->store(true);
                            });
    if (!reader_thread) {
        // Without a reader nobody drains the terminal: end the session rather than keep a shell
        // the page cannot see.
        pty_log.warn("PTY reader could not start: {}", reader_thread.error());
        state.cancelled->store(true);
        reader_finished->store(true);
    }

    wait_for_shell(state);

    // A background process may keep the slave open after the shell ended; its output is not
    // waited for longer than the grace. Only time in which the reader was free to read counts:
    // while the page is behind, what the shell wrote is still in the terminal, and it all goes
    // to the page before the exit record. A page that goes away ends the wait, and a stop ends
    // the reader.
    std::chrono::steady_clock::duration free_time{};
    auto last = std::chrono::steady_clock::now();
    while (!reader_finished->load() && free_time < reader_grace && state.sink->page_alive()) {
        std::this_thread::sleep_for(poll_interval);
        const auto now = std::chrono::steady_clock::now();
        if (!reader_held_back->load())
            free_time += now - last;
        last = now;
    }
    state.cancelled->store(true);
    if (reader_thread) {
        if (reader_finished->load())
            reader_thread->join();
        else
            reader_thread->detach();
    }

    // What the shell left in its session (jobs in the background, nohup'ed or in groups of their
    // own) is hung up while the exited shell, not yet collected, still holds the session's id:
    // the id names nothing else meanwhile. From then on the members hold it themselves. (A shell
    // whose keeper died was ended then with all its session by the keeper's guardian, and its id
    // is nobody's to use.)
    const std::optional<pid_t> session = state.child->id();
    if (session)
        processes::hang_up_session(*session);
    const int exit_code = state.child->collect();
    // The id is free before the page can learn the session ended, so a page may create it again
    // at once; the terminal and the update-gate hold stay until the session has ended whole.
    auto entry = state.sessions->remove_own(state.session_id, state.cancelled,
                                            SessionMap::HoldRelease::when_ended);
    {
        std::lock_guard lock(exit_sent->mutex);
        exit_sent->sent = true;
        (void)state.sink->send(exit_record_text(exit_code, state.session_id));
    }
    if (session)
        (void)processes::finish_session_end(*session, *state.gate);
    state.sessions->ended(std::move(entry));
}

} // namespace

base::Result<void> start_session_threads(SessionThreads threads) {
    auto waiter = base::Thread::spawn(
        "pty-waiter", thread_stack_size,
        [state = std::make_shared<SessionThreads>(std::move(threads))]() mutable {
            supervise_pty(std::move(*state));
        });
    if (!waiter)
        return std::move(waiter).take_error();
    waiter->detach();
    return base::ok();
}

base::Result<std::size_t> CancellableWriter::write(std::string_view bytes) {
    for (;;) {
        if (m_cancelled->load())
            return base::fail(base::ErrorKind::refused, std::string(session_stopped_text));
        const ssize_t written = ::write(m_descriptor.get(), bytes.data(), bytes.size());
        if (written >= 0)
            return static_cast<std::size_t>(written);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_ready(m_descriptor.get(), POLLOUT); // the terminal's input buffer is full
        else if (errno != EINTR)
            return base::last_os_error();
    }
}

base::Result<void> CancellableWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t written = KESH_TRY(write(bytes));
        if (written == 0)
            return base::fail("failed to write whole buffer");
        bytes.remove_prefix(written);
    }
    return base::ok();
}

void SessionMap::ended(std::optional<PtySession> entry) {
    if (!entry)
        return;
    {
        std::lock_guard lock(mutex);
        // As with remove_own: whoever sees the session gone also sees its hold released.
        entry->update_operation.reset();
        --ending;
    }
    // Outside the lock: this closes the master.
    entry.reset();
}

std::size_t SessionMap::live_count() {
    std::lock_guard lock(mutex);
    return sessions.size() + ending;
}

std::optional<PtySession> SessionMap::remove_own(const std::string& session_id,
                                                 const StopFlag& cancelled, HoldRelease hold) {
    std::optional<PtySession> removed;
    std::lock_guard lock(mutex);
    auto entry = sessions.find(session_id);
    if (entry != sessions.end() && entry->second.cancelled == cancelled) {
        removed.emplace(std::move(entry->second));
        sessions.erase(entry);
        // The gate's hold goes with the entry, or is counted until the session has ended:
        // whoever sees the session gone also sees the hold released (the gate's lock is a leaf,
        // so taking it here is safe).
        if (hold == HoldRelease::with_entry)
            removed->update_operation.reset();
        else
            ++ending;
    }
    return removed;
}

PtySession::~PtySession() {
    update_operation.reset();
    master.reset();
    writer.reset();
    cancelled.reset();
}

} // namespace terminals
