#pragma once
// File access wrapped once: every descriptor this program opens is owned by one UniqueFd and
// opened close-on-exec, so no child inherits it and no path forgets to close it. Reads of small
// files that the program trusts nothing about are bounded and never block.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// Opens the absolute `path` without following a symbolic link in any of its components (a link
// anywhere fails with ELOOP, or ENOTDIR on the way): the kernel's openat2 with
// RESOLVE_NO_SYMLINKS, or, where the kernel lacks it or a seccomp filter refuses it, a walk that
// opens one component at a time below the handle of the one before. A path that is empty, not
// absolute or holds a NUL byte names no file: ENOENT.
Result<UniqueFd> open_without_links(std::string_view path, int flags);

// The status of an opened descriptor when it is a regular file. A directory fails with EISDIR,
// anything else (a FIFO, a device, a socket) with kind invalid_input "not a regular file": what
// a path named at the moment of a check and what was opened later can differ, so the descriptor
// is what is judged.
Result<struct stat> regular_file_status(int descriptor);

// open_file for a file that is then read or written as a regular file: the open itself never
// waits (O_NONBLOCK: a FIFO without a peer, a lease) and never takes a controlling terminal
// (O_NOCTTY), and the opened descriptor is kept only when it is a regular file (see
// regular_file_status), so a FIFO whose peer never reads nor writes, or a device, never holds
// the caller. O_NONBLOCK changes nothing for a regular file.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, FollowLinks follow,
                                   mode_t mode = 0);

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

// The whole content of a regular file of at most `limit` bytes. The open does not wait for a
// FIFO's writer and does not take a terminal; anything but a regular file is refused before the
// first read, so a read from an untrusted path can neither block nor grow without bound.
// Errors: kind os for the system's errors (a directory is EISDIR), invalid_input for another
// file type, too_large when the file holds more than `limit` bytes (found by reading one byte
// beyond the limit, so a file that grows meanwhile is caught too).
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit,
                                      FollowLinks follow = FollowLinks::no);

// The path of the running program's own executable, as the kernel names it (/proc/self/exe).
Result<std::string> running_executable();

} // namespace base
