#pragma once
// Reading, waiting on and configuring open descriptors, wrapped once. Each reading function has
// one meaning (one read, a full buffer, everything up to a bound, everything), so a caller never
// repeats the EINTR and end-of-stream handling; errors keep the system's error number.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/file.h"
#include "base/result.h"

namespace base {

// One read(2), asked again after EINTR: the number of bytes read, 0 at the end of the stream. On
// a non-blocking descriptor with nothing to read yet, fails with EAGAIN.
Result<std::size_t> read_some(int descriptor, char* buffer, std::size_t size);

// For a non-blocking descriptor: nullopt when nothing can be read now (EAGAIN), otherwise what
// read_some answers.
Result<std::optional<std::size_t>> read_available(int descriptor, char* buffer, std::size_t size);

// Fills `buffer` whole, reading as often as it takes; fewer bytes only at the end of the stream.
Result<std::size_t> read_full(int descriptor, char* buffer, std::size_t size);

// Everything until the end of the stream, but never more than `limit` + 1 bytes: one byte beyond
// the limit tells the caller that the stream holds more, without reading the rest. `size_hint`
// (the size a status query gave, say) only sizes the first allocation.
Result<std::string> read_up_to(int descriptor, std::size_t limit, std::size_t size_hint = 0);

// Everything until the end of the stream. Only for descriptors whose size the caller already
// trusts (a file it checked); anything else wants read_up_to.
Result<std::string> read_to_end(int descriptor);

// poll(2) over `entries` until one of them is ready or `timeout` passed; a negative timeout
// waits without limit. A signal (EINTR) waits again for the time that is left, so a caller never
// wakes early for nothing. Answers how many entries are ready: 0 when the time ran out.
Result<std::size_t> poll_for(std::span<pollfd> entries, std::chrono::milliseconds timeout);

// Switches `descriptor` (the open file it refers to, with every duplicate) to non-blocking mode.
Result<void> set_nonblocking(int descriptor);

// A close-on-exec duplicate of `descriptor` with the lowest free number from `lowest` on (a
// number above the standard streams, say, for a descriptor that must not land on one of them).
Result<UniqueFd> duplicate(int descriptor, int lowest = 0);

// Opens /dev/null on each of the standard streams 0, 1 and 2 that is closed (a launcher may start
// a process so). Done first thing: a descriptor opened later (a socket, a pipe) would otherwise
// land there and reach every child as its standard input, output or error, and log lines would
// be written into it.
Result<void> fill_closed_standard_streams();

} // namespace base
