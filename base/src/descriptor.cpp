/*
 * Wraps POSIX descriptor calls so that failures come back as a Result with the OS error, and reads
 * and waits resume after a signal. The reading functions build on read_some, which completes one
 * read; the others add their own rule for when to stop. The rest wait on descriptors, change or
 * copy them, and fill gaps among the standard streams.
 */
#include "base/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/os_error.h"

namespace base {

// May return fewer bytes than asked for; 0 for a non-zero size means end of stream.
Result<std::size_t> read_some(int descriptor, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return last_os_error();
    }
}

// Keeps "nothing to read yet" (an empty optional) apart from end of stream (0). This needs a
// non-blocking descriptor; a blocking one would simply wait.
Result<std::optional<std::size_t>> read_available(int descriptor, char* buffer, std::size_t size) {
    auto count = read_some(descriptor, buffer, size);
    if (count)
        return std::optional<std::size_t>(*count);
    const int error = count.failure().os_error_number;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return std::optional<std::size_t>();
    return std::move(count).take_error();
}

// A count below `size` means the stream ended early, which callers must check, as it is not an
// error.
Result<std::size_t> read_full(int descriptor, char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const std::size_t count = KESH_TRY(read_some(descriptor, buffer + filled, size - filled));
        if (count == 0)
            break;
        filled += count;
    }
    return filled;
}

// A result longer than `limit` means the stream was too large: with limit 10, up to 11 bytes come
// back.
Result<std::string> read_up_to(int descriptor, std::size_t limit, std::size_t size_hint) {
    // One byte beyond the bound tells a stream that is too large from one that just fits.
    const std::size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
    std::string bytes;
    bytes.reserve(std::min(size_hint, limit) + 1);
    char buffer[64 * 1024];
    while (bytes.size() < wanted) {
        const std::size_t room = std::min(sizeof buffer, wanted - bytes.size());
        const std::size_t count = KESH_TRY(read_some(descriptor, buffer, room));
        if (count == 0)
            break;
        bytes.append(buffer, count);
    }
    return bytes;
}

Result<std::string> read_to_end(int descriptor) {
    return read_up_to(descriptor, SIZE_MAX);
}

// A negative timeout waits without limit; a result of 0 means the time ran out.
Result<std::size_t> poll_for(std::span<pollfd> entries, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout.count() >= 0;
    // Fixed before the first wait, so repeated signals cannot prolong it. With 100 ms and a signal
    // after 30.4 ms, the next wait is 70 ms.
    const auto deadline = Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    int timeout_ms = limited ? static_cast<int>(std::min<long long>(timeout.count(), INT_MAX)) : -1;
    for (;;) {
        const int ready = ::poll(entries.data(), entries.size(), timeout_ms);
        if (ready >= 0)
            return static_cast<std::size_t>(ready);
        if (errno != EINTR)
            return last_os_error();
        if (limited) {
            // Rounded up, so the wait never ends just before its time.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
    }
}

// The other status flags are kept. The flag belongs to the open file description, so duplicates of
// the descriptor become non-blocking too.
Result<void> set_nonblocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return last_os_error();
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        return last_os_error();
    return ok();
}

// The copy gets the lowest free number from `lowest` up and is closed on exec.
Result<UniqueFd> duplicate(int descriptor, int lowest) {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, lowest);
    if (copy < 0)
        return last_os_error();
    return UniqueFd(copy);
}

// Otherwise a file opened later could take number 0, 1 or 2 and receive output meant for a
// standard stream.
Result<void> fill_closed_standard_streams() {
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: this one, as every lower stream is open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0)
            return last_os_error();
        if (opened != stream) {
            const int placed = ::dup2(opened, stream);
            // Saved because close may overwrite errno.
            const int error_number = errno;
            ::close(opened);
            if (placed < 0)
                return os_error(error_number);
        }
    }
    return ok();
}

} // namespace base
