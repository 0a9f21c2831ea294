#pragma once
// One terminal session's moving parts: the output sink, the input writer, the session entry the
// manager's map holds, and the two threads that run it. The waiter waits for the child (or ends
// it once the session is stopped), removes the session's entry and sends the one exit record; the
// reader streams the terminal's output. Both, and the input writer, stop when the session's
// `cancelled` flag is set.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/file.h"
#include "base/result.h"
#include "terminals/pseudo_terminal.h"
#include "update/update_safety.h"

namespace terminals {

// Where a session's output and its exit record go: the page channel `onData`. A send that fails
// means the page is gone, and the session then ends by itself.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Sends one text (an output piece or the exit record's JSON text).
    virtual base::Result<void> send(std::string text) = 0;
    // Bytes sent and not yet delivered to the page.
    virtual std::size_t undelivered_bytes() const = 0;
    // Whether the page is still there. A silent shell sends nothing that could fail, so the
    // waiter asks this between its looks at the child.
    virtual bool page_alive() const = 0;
};

// The reader pauses while this much output waits undelivered: the terminal then fills and the
// program in it waits, so a fast producer cannot grow the program's memory without bound.
inline constexpr std::size_t default_undelivered_limit = 4u << 20;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The session's input writer over a non-blocking, close-on-exec duplicate of the master. Once
// the session is stopped every write fails with "PTY session stopped".
class CancellableWriter {
public:
    CancellableWriter(base::UniqueFd descriptor, StopFlag cancelled)
        : m_descriptor(std::move(descriptor)), m_cancelled(std::move(cancelled)) {}

    // One write: the number of bytes written. A full terminal input buffer is waited out in
    // 10 ms steps while the session runs.
    base::Result<std::size_t> write(std::string_view bytes);
    // Writes every byte; empty input succeeds at once without touching the terminal.
    base::Result<void> write_all(std::string_view bytes);
    // Nothing is buffered here.
    base::Result<void> flush() { return base::ok(); }

private:
    base::UniqueFd m_descriptor;
    StopFlag m_cancelled;
};

// One live session. Released in this order when the entry is dropped: the update-gate guard, the
// master (closing it), the writer handle, the flag.
struct PtySession {
    std::optional<update::Operation> update_operation;
    std::unique_ptr<PseudoTerminalMaster> master;
    std::shared_ptr<std::pair<std::mutex, std::unique_ptr<CancellableWriter>>> writer;
    StopFlag cancelled;

    PtySession() = default;
    PtySession(PtySession&&) noexcept = default;
    PtySession& operator=(PtySession&&) noexcept = default;
    ~PtySession();
};

struct SessionMap {
    std::mutex mutex;
    std::unordered_map<std::string, PtySession> sessions;
    // Sessions whose id is free again but which are still being ended whole: each keeps its
    // terminal and its update-gate hold until then.
    std::size_t ending = 0;

    // When a removed session's update-gate hold goes: with its entry, or, for a session that is
    // still being ended, once `ended` is given the entry (it is counted as ending until then).
    enum class HoldRelease { with_entry, when_ended };
    // Takes the mutex and removes the entry under `session_id` if it is still the session whose
    // flag is `cancelled` (the id may already name a newer session); the id is free from here on.
    // The entry is dropped by the caller outside the lock, which closes the master.
    std::optional<PtySession> remove_own(const std::string& session_id, const StopFlag& cancelled,
                                         HoldRelease hold = HoldRelease::with_entry);
    void ended(std::optional<PtySession> entry);
    // Sessions that have not ended whole: those under an id and those still ending.
    std::size_t live_count();
};

using WriterHandle = std::shared_ptr<std::pair<std::mutex, std::unique_ptr<CancellableWriter>>>;

// What a session's threads need: the output side of the terminal, its child, where output goes,
// and the map whose entry the waiter removes once the child ended.
struct SessionThreads {
    std::string session_id;
    base::UniqueFd reader;
    std::shared_ptr<TerminalChild> child;
    std::shared_ptr<OutputSink> sink;
    StopFlag cancelled;
    std::shared_ptr<SessionMap> sessions;
    std::size_t undelivered_limit;
    update::UpdateGate* gate;
};

// Starts the session's waiter, which starts its reader. Fails (with nothing started) when the
// thread cannot start.
base::Result<void> start_session_threads(SessionThreads threads);

} // namespace terminals
