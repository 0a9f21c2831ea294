#include "base/file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/descriptor.h"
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

Result<UniqueFd> open_at(int directory, const char* name, int flags, FollowLinks follow,
                         mode_t mode) {
    flags |= O_CLOEXEC;
    if (follow == FollowLinks::no)
        flags |= O_NOFOLLOW;
    for (;;) {
        const int descriptor = ::openat(directory, name, flags, mode);
        if (descriptor >= 0)
            return UniqueFd(descriptor);
        if (errno != EINTR)
            return last_os_error();
    }
}

namespace {

// The walk behind open_without_links: each component is opened below the handle of the one
// before it, refusing a link at every step.
Result<UniqueFd> open_without_links_by_walk(std::string_view path, int flags) {
    UniqueFd directory = KESH_TRY(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY, FollowLinks::yes));
    std::string_view rest = path.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            return open_at(directory.get(), name.c_str(), flags, FollowLinks::no);
        directory =
            KESH_TRY(open_at(directory.get(), name.c_str(), O_PATH | O_DIRECTORY, FollowLinks::no));
        rest.remove_prefix(slash + 1);
    }
}

} // namespace

Result<UniqueFd> open_without_links(std::string_view path, int flags) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return os_error(ENOENT);
    const std::string terminated(path);
    auto opened = open_resolved(AT_FDCWD, terminated.c_str(), flags, 0,
                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    // A kernel without openat2 answers ENOSYS; a seccomp filter that refuses it answers EPERM.
    // The walk opens the same file with O_NOFOLLOW at every step, so a real EPERM of the file
    // itself comes back from the walk too.
    if (!opened &&
        (opened.failure().os_error_number == ENOSYS || opened.failure().os_error_number == EPERM))
        return open_without_links_by_walk(path, flags);
    return opened;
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
    std::string content = KESH_TRY(read_up_to(file.get(), limit));
    if (content.size() > limit)
        return fail(ErrorKind::too_large, "larger than " + std::to_string(limit) + " bytes");
    return content;
}

Result<std::string> running_executable() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0)
        return last_os_error();
    if (static_cast<std::size_t>(length) >= sizeof buffer)
        return fail(ErrorKind::too_large, "its path is too long");
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace base
