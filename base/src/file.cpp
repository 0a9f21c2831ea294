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

Result<UniqueFd> reopen_regular(int handle, int flags) {
    const struct stat looked = KESH_TRY(regular_file_status(handle));
    // The handle's own file, whatever its path names by now; creation and link rules were the
    // handle's business.
    const std::string own = "/proc/self/fd/" + std::to_string(handle);
    flags &= ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_DIRECTORY | O_PATH);
    UniqueFd file = KESH_TRY(open_file(own, flags | O_NONBLOCK | O_NOCTTY, FollowLinks::yes));
    const struct stat opened = KESH_TRY(regular_file_status(file.get()));
    if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino)
        return os_error(ESTALE);
    return file;
}

Result<UniqueFd> open_regular(const NameOpener& open, int flags) {
    // A name that keeps appearing and vanishing between the look and the creation is a race
    // that only asking again ends, but not without end.
    constexpr int max_attempts = 8;
    for (int attempt = 0;; ++attempt) {
        auto handle = open(O_PATH | (flags & O_NOFOLLOW));
        if (handle) {
            struct stat status {};
            if (::fstat(handle->get(), &status) != 0)
                return last_os_error();
            if (S_ISLNK(status.st_mode))
                return os_error(ELOOP);
            return reopen_regular(handle->get(), flags);
        }
        if (!(flags & O_CREAT) || handle.failure().os_error_number != ENOENT)
            return std::move(handle).take_error();
        // Nothing there: what O_EXCL creates is a new regular file, and it opens nothing else.
        auto created = open(flags | O_EXCL | O_NONBLOCK | O_NOCTTY);
        if (created || created.failure().os_error_number != EEXIST || attempt + 1 >= max_attempts)
            return created;
    }
}

namespace {

// What a path names once a symbolic link in its last place is followed, as often as it takes:
// the link's text replaces the last component (an absolute text the whole path). The path itself
// when the last component is no link, or nothing is there.
Result<std::string> final_link_target(std::string path) {
    constexpr int max_links = 40; // as the kernel allows
    for (int links = 0;; ++links) {
        auto looked = open_file(path, O_PATH, FollowLinks::no);
        struct stat status {};
        if (!looked || ::fstat(looked->get(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        if (links == max_links)
            return os_error(ELOOP);
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(looked->get(), "", target, sizeof target);
        if (length < 0)
            return last_os_error();
        if (static_cast<std::size_t>(length) >= sizeof target)
            return os_error(ENAMETOOLONG);
        const std::string_view text(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        if (text.starts_with('/') || slash == std::string::npos)
            path = text;
        else
            path = path.substr(0, slash + 1) + std::string(text);
    }
}

} // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, FollowLinks follow,
                                   mode_t mode) {
    std::string name = path.string();
    // O_EXCL never follows a link: a dangling one in the last place is followed here, so the file
    // is created where it points.
    if ((flags & O_CREAT) && follow == FollowLinks::yes)
        name = KESH_TRY(final_link_target(std::move(name)));
    return open_regular([&](int with) { return open_file(name, with, follow, mode); }, flags);
}

Result<void> check_no_nul_byte(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail(ErrorKind::invalid_input, std::string(nul_byte_cause));
    return ok();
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
