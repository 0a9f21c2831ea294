#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/os_error.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    return descriptor;
}

void UniqueFd::reset(int descriptor) {
    if (m_descriptor >= 0)
        ::close(m_descriptor); // a failed close still releases the number on Linux
    m_descriptor = descriptor;
}

Result<void> write_all(int descriptor, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

Result<UniqueFd> open_resolved(int directory, const char* path, int flags, mode_t mode,
                               std::uint64_t resolve) {
    // EAGAIN can only repeat while renames keep racing the resolution; asking again is the
    // documented answer, but not without end.
    constexpr int max_attempts = 64;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // O_TMPFILE shares O_DIRECTORY's bit, so it is tested whole.
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = resolve;
    for (int attempt = 0;; ++attempt) {
        const long descriptor = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
        if (descriptor >= 0)
            return UniqueFd(static_cast<int>(descriptor));
        const int error = errno;
        if (error == EINTR || (error == EAGAIN && attempt + 1 < max_attempts))
            continue;
        return os_error(error);
    }
}

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, FollowLinks follow,
                           mode_t mode) {
    flags |= O_CLOEXEC;
    if (follow == FollowLinks::no)
        flags |= O_NOFOLLOW;
    const int descriptor = ::open(path.c_str(), flags, mode);
    if (descriptor < 0)
        return last_os_error();
    return UniqueFd(descriptor);
}

Result<struct stat> regular_file_status(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return last_os_error();
    if (S_ISDIR(status.st_mode))
        return os_error(EISDIR);
    if (!S_ISREG(status.st_mode))
        return fail(ErrorKind::invalid_input, "not a regular file");
    return status;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, FollowLinks follow,
                                   mode_t mode) {
    UniqueFd file = KESH_TRY(open_file(path, flags | O_NONBLOCK | O_NOCTTY, follow, mode));
    (void)KESH_TRY(regular_file_status(file.get()));
    return file;
}

Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit,
                                      FollowLinks follow) {
    const UniqueFd file = KESH_TRY(open_regular_file(path, O_RDONLY, follow));
    std::string content;
    content.resize(limit + 1);
    std::size_t filled = 0;
    // One byte beyond the bound tells a file that is too large from one that just fits.
    while (filled <= limit) {
        const ssize_t count = ::read(file.get(), content.data() + filled, limit + 1 - filled);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > limit)
        return fail(ErrorKind::too_large, "larger than " + std::to_string(limit) + " bytes");
    content.resize(filled);
    return content;
}

} // namespace base
