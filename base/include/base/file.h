#pragma once
// File access wrapped once: every descriptor this program opens is owned by one UniqueFd and
// opened close-on-exec, so no child inherits it and no path forgets to close it. Reads of small
// files that the program trusts nothing about are bounded and never block.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Owns one file descriptor and closes it exactly once: when dropped, reset or overwritten.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : m_descriptor(descriptor) {}
    UniqueFd(UniqueFd&& other) noexcept : m_descriptor(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release();
    // Closes the descriptor now (if any) and takes `descriptor`.
    void reset(int descriptor = -1);

private:
    int m_descriptor = -1;
};

enum class FollowLinks {
    yes,
    no, // a symbolic link in the last component is refused (ELOOP)
};

// open(2) with O_CLOEXEC always added (and O_NOFOLLOW for FollowLinks::no).
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, FollowLinks follow,
                           mode_t mode = 0);

// openat(2) of `name` relative to the directory handle `directory` (or AT_FDCWD), with O_CLOEXEC
// always added (and O_NOFOLLOW for FollowLinks::no), asked again after EINTR. `mode` matters
// only where the file is created.
Result<UniqueFd> open_at(int directory, const char* name, int flags, FollowLinks follow,
                         mode_t mode = 0);

// The status of an opened descriptor when it is a regular file. A directory fails with EISDIR,
// anything else (a FIFO, a device, a socket) with kind invalid_input "not a regular file": what
// a path named at the moment of a check and what was opened later can differ, so the descriptor
// is what is judged.
Result<struct stat> regular_file_status(int descriptor);

// Opens the regular file behind `handle` (an O_PATH descriptor, which opened nothing) with
// `flags`: its kind is judged on the handle first, and only a regular file is opened, through
// /proc/self/fd, so that it is that very file and not whatever its path names by now. Opening a
// device or a FIFO acts (a watchdog arms, a serial line drops its control lines, a FIFO's peer
// wakes), so nothing but a regular file is ever opened. The open never waits (O_NONBLOCK: a lease)
// nor takes a controlling terminal (O_NOCTTY). Errors as regular_file_status; ESTALE should the
// opened file not be the handle's.
Result<UniqueFd> reopen_regular(int handle, int flags);

// Opens the name that `open` resolves, with `flags`, only once it is known to be a regular file:
// `open(O_PATH)` looks at it without opening it (reopen_regular). With O_CREAT in `flags`, a name
// that does not exist is created by `open(flags | O_EXCL)`, which never opens what is already
// there; one that appears meanwhile is looked at again. `open` adds its own link policy and mode;
// a link that the policy refuses in the last place, looked at through O_PATH | O_NOFOLLOW, fails
// with ELOOP as any open that refuses it does.
using NameOpener = std::function<Result<UniqueFd>(int flags)>;
Result<UniqueFd> open_regular(const NameOpener& open, int flags);

// open_regular for a path (relative to the working directory when relative), its links followed
// or not as `follow` says. A file created through a dangling link in the last place is created
// where the link points, as open(2) does.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, FollowLinks follow,
                                   mode_t mode = 0);

// C would cut a path at its first NUL byte and act on another file: such a path never reaches a
// system call, and is refused with this cause (kind invalid_input).
inline constexpr std::string_view nul_byte_cause = "file name contained an unexpected NUL byte";
Result<void> check_no_nul_byte(std::string_view path);

// Writes all of `content`, asking again after a short write or EINTR.
Result<void> write_all(int descriptor, std::string_view content);

// openat2(2), which glibc does not wrap: opens `path` relative to `directory` (or AT_FDCWD) with
// O_CLOEXEC added, under the kernel's RESOLVE_* restrictions in `resolve`. `mode` reaches the
// kernel only with O_CREAT or O_TMPFILE, as it refuses a mode otherwise. EINTR is asked again;
// so is EAGAIN (a rename raced a ".." and the kernel could not be sure resolution stayed where
// it was asked to), a bounded number of times. Errors keep the system's number, so a caller can
// tell a kernel that refuses the call itself (ENOSYS, or EPERM from a seccomp filter) apart and
// choose its own fallback.
Result<UniqueFd> open_resolved(int directory, const char* path, int flags, mode_t mode,
                               std::uint64_t resolve);

// The whole content of a regular file of at most `limit` bytes, opened by open_regular_file:
// anything but a regular file is refused before it is opened, so a read from an untrusted path
// can neither block, act on a device, nor grow without bound.
// Errors: kind os for the system's errors (a directory is EISDIR), invalid_input for another
// file type, too_large when the file holds more than `limit` bytes (found by reading one byte
// beyond the limit, so a file that grows meanwhile is caught too).
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit,
                                      FollowLinks follow = FollowLinks::no);

// The path of the running program's own executable, as the kernel names it (/proc/self/exe).
Result<std::string> running_executable();

} // namespace base
